// Compile-only stand-in for a volume category players can turn down on their own.
package de.maxhenkel.voicechat.api;

public interface VolumeCategory {
    String getId();

    interface Builder {
        Builder setId(String id);

        Builder setName(String name);

        Builder setDescription(String description);

        Builder setIcon(int[][] icon);

        VolumeCategory build();
    }
}
