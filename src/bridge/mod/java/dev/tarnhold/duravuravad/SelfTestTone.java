package dev.tarnhold.duravuravad;

/** The self-test tone: a C major arpeggio, 0.3 s a note, repeating, at 48 kHz. */
final class SelfTestTone {
    static final double[] NOTES = {523.25, 659.25, 783.99, 1046.5, 783.99, 659.25};
    static final int NOTE_SAMPLES = 14400;
    static final int ATTACK = 240;
    static final int RELEASE = 2880;

    private long position;

    /** Starts again from the first note. */
    void restart() {
        position = 0;
    }

    /** The next 960 samples. */
    short[] next() {
        short[] out = new short[Protocol.FRAME_SAMPLES];
        for (int k = 0; k < out.length; k++) {
            out[k] = sample(position++);
        }
        return out;
    }

    static short sample(long position) {
        long cycle = (long) NOTES.length * NOTE_SAMPLES;
        long p = position % cycle;
        int note = (int) (p / NOTE_SAMPLES);
        int i = (int) (p % NOTE_SAMPLES);
        double env;
        if (i < ATTACK) {
            env = i / (double) ATTACK;
        } else if (i >= NOTE_SAMPLES - RELEASE) {
            env = (NOTE_SAMPLES - i) / (double) RELEASE;
        } else {
            env = 1.0;
        }
        double v = Math.sin(2 * Math.PI * NOTES[note] * i / 48000.0) * env * 8191.75;
        return (short) Math.round(v);
    }
}
