package dev.tarnhold.duravuravad;

import java.io.BufferedReader;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.HashMap;
import java.util.Map;
import java.util.Random;

/**
 * Ports for the checks that no other test takes: the same reservations as the C++ tests'
 * FreePort (tests/support/free_port.h), a lock on a file named after the port in a folder
 * per user, held until this process ends, on a port below the ephemeral range and outside
 * the ports the program picks by itself.
 */
final class TestPorts {
    private TestPorts() {}

    /** The reservations of this process; a channel closed would drop its lock. */
    private static final Map<Integer, FileChannel> HELD = new HashMap<>();
    private static final Random PICK = new Random();

    static synchronized int free() throws IOException {
        int low = 32768;
        // Read line by line: a file of /proc reports no size, and a read by size gets a part.
        try (BufferedReader range = Files.newBufferedReader(Paths.get("/proc/sys/net/ipv4/ip_local_port_range"),
                StandardCharsets.UTF_8)) {
            low = Integer.parseInt(range.readLine().trim().split("\\s+")[0]);
        } catch (IOException | RuntimeException e) {
            // the usual start of the range
        }
        int first = Math.max(1024, low - 10000);
        Path dir = Paths.get("/tmp/tarnhold-test-ports-" + Files.getAttribute(Paths.get("/proc/self"), "unix:uid"));
        Files.createDirectories(dir);
        for (int i = 0; i < 1000; i++) {
            int port = first + PICK.nextInt(Math.max(1, low - first));
            if ((port >= 24400 && port < 25700) || port == 27333 || HELD.containsKey(port)) continue;
            FileChannel channel = FileChannel.open(dir.resolve(Integer.toString(port)),
                    StandardOpenOption.CREATE, StandardOpenOption.WRITE);
            FileLock lock = channel.tryLock();
            if (lock == null) {  // another process holds it
                channel.close();
                continue;
            }
            HELD.put(port, channel);
            try (ServerSocket probe = new ServerSocket()) {
                probe.bind(new InetSocketAddress("127.0.0.1", port));
                return port;
            } catch (IOException taken) {
                // held by something that takes no reservations; kept reserved all the same
            }
        }
        throw new IOException("no free port below " + low);
    }
}
