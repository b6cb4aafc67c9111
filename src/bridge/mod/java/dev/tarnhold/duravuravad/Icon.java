package dev.tarnhold.duravuravad;

/** The volume category's 16 x 16 icon: two beamed notes in white, outlined in translucent black. */
final class Icon {
    private static final String[] SHAPE = {
        "................",
        "......#########.",
        "......#########.",
        "......#.......#.",
        "......#.......#.",
        "......#.......#.",
        "......#.......#.",
        "......#.......#.",
        "......#.......#.",
        "......#.......#.",
        "...####....####.",
        "..#####...#####.",
        "..#####...#####.",
        "...###.....###..",
        "................",
        "................",
    };
    static final int WHITE = 0xFFFFFFFF;
    static final int OUTLINE = 0xA0000000;

    private Icon() {}

    /** The icon as [x][y] ARGB values. */
    static int[][] image() {
        int[][] img = new int[16][16];
        for (int y = 0; y < 16; y++) {
            for (int x = 0; x < 16; x++) {
                if (on(x, y)) {
                    img[x][y] = WHITE;
                } else if (near(x, y)) {
                    img[x][y] = OUTLINE;
                }
            }
        }
        return img;
    }

    private static boolean on(int x, int y) {
        return x >= 0 && y >= 0 && x < 16 && y < 16 && SHAPE[y].charAt(x) == '#';
    }

    private static boolean near(int x, int y) {
        for (int dy = -1; dy <= 1; dy++) {
            for (int dx = -1; dx <= 1; dx++) {
                if (on(x + dx, y + dy)) return true;
            }
        }
        return false;
    }
}
