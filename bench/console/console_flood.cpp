// The child of the console benchmark: prints numbered server-like lines as fast as it can
// and writes how long that took. It stands in for a game server (the benchmark sets it as
// the server's Java, so it ignores its arguments) and for the same program into `cat`.
//
// It reads "flood.conf" in its working folder: the number of lines, the mode ("buffered":
// a 64 KiB stdio buffer; "line": one write per line), a tag that marks this run's lines,
// and the file that receives the seconds from its start until its last byte was taken.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

int main() {
  const auto start = std::chrono::steady_clock::now();
  std::ifstream conf("flood.conf");
  long lines = 0;
  std::string mode, tag, result;
  if (!(conf >> lines >> mode >> tag >> result)) return 2;
  static char buffer[64 * 1024];
  if (mode == "buffered") setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
  // A flood comes from a server that has started: it says so first, as the game does.
  std::printf("[12:34:55] [Server thread/INFO]: Done (1.234s)! For help, type \"help\"\n");
  if (mode != "buffered") std::fflush(stdout);  // before the lines written past stdio
  char line[256];
  for (long n = 0; n < lines; ++n) {
    int len = std::snprintf(line, sizeof(line),
                            "[12:34:56] [Server thread/INFO]: Preparing spawn area, a typical "
                            "console line %s %ld\n",
                            tag.c_str(), n);
    if (mode == "buffered") {
      if (std::fwrite(line, 1, len, stdout) != static_cast<size_t>(len)) return 3;
    } else {
      for (const char* p = line; len > 0;) {
        ssize_t w = write(1, p, len);
        if (w <= 0) return 3;
        p += w;
        len -= static_cast<int>(w);
      }
    }
  }
  if (std::fflush(stdout) != 0) return 3;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(result) << secs << "\n";
  return 0;
}
