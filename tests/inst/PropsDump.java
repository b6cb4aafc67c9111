// Prints what java.util.Properties reads from each file named on the command line
// (decoded as UTF-8): a line "=" before each file, then one entry per line as
// "<hex of key> <hex of value>" in UTF-8, sorted by key, so that the C++ readers can be
// checked against the reader the game server itself uses. One run serves many files.
import java.io.FileInputStream;
import java.io.InputStreamReader;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.util.Properties;
import java.util.TreeMap;

public class PropsDump {
  static String hex(String s) {
    StringBuilder b = new StringBuilder();
    for (byte x : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", x & 0xff));
    return b.length() == 0 ? "-" : b.toString();
  }

  public static void main(String[] args) throws Exception {
    StringBuilder out = new StringBuilder();
    for (String file : args) {
      Properties p = new Properties();
      try (Reader r = new InputStreamReader(new FileInputStream(file), StandardCharsets.UTF_8)) {
        p.load(r);
      }
      TreeMap<String, String> sorted = new TreeMap<>();
      for (String k : p.stringPropertyNames()) sorted.put(k, p.getProperty(k));
      out.append("=\n");
      for (var e : sorted.entrySet()) {
        out.append(hex(e.getKey())).append(' ').append(hex(e.getValue())).append('\n');
      }
    }
    System.out.print(out);
  }
}
