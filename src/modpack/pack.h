// Modpack and server archives uploaded for import: what they are and what they hold.
//
// `Parse` reads an archive and says what it is: a Modrinth modpack (an .mrpack with
// "modrinth.index.json"), a CurseForge modpack (a zip with "manifest.json") or a
// ready-made server archive (a zip holding a whole server folder). The answer is a
// `Pack`; the import carries it out: it resolves CurseForge references (curseforge.h),
// downloads `Files`, asks the user about `Pending`, and unpacks the override folders
// (`ExtractOverrides`) or the server folder (`ExtractServer`) through a writer of its
// own.
//
// Archives are hostile input. Every entry name passes `safeRelPath`; links and other
// special entries are never handed to a writer; entry counts, declared sizes and every
// read are bounded; nothing is extracted while parsing. The package keeps no state:
// each call opens the archive by its path and closes it again, so the uploaded file
// must stay in place until the import has ended. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modpack/policy.h"
#include "util/result.h"

namespace th::modpack {

// One pack file to download.
struct File {
  std::string Path;               // relative to the server folder, "/" separators, safe
  std::string SHA1;               // as the pack writes it; may be empty
  std::vector<std::string> URLs;  // tried in order, each trimmed
  int64_t Size = 0;               // declared; 0 when not given
};

// A pack file that cannot be fetched automatically and waits for the user.
struct PendingFile : File {
  std::string Reason;  // "host", "badurl", "nohash" here; the import adds others
  std::string Note;    // for the user; empty when made here
};

// One CurseForge file reference; the last five members are filled by ResolveCF.
struct CFRef {
  int64_t ProjectID = 0;
  int64_t FileID = 0;
  bool Required = false;
  std::string FileName;  // as the CurseForge API names the file
  std::string Name;      // the project's display name (cleaned, at most 80 characters + "…")
  std::string URL;       // the file's page on the CurseForge web site, or empty
  std::string Dir;       // "mods", "resourcepacks", "shaderpacks" or "datapacks"
  std::string Why;       // why it stayed unresolved: "nokey", "api", "gone", "name", "nodist"
};

// A parsed archive. Format "mrpack" and "curseforge" are modpacks; "server" is a
// ready-made server folder inside the archive.
struct Pack {
  std::string Format;
  std::string Name;
  std::string MC;      // game version
  std::string Core;    // core id
  std::string Loader;  // loader (or build) version
  std::vector<File> Files;
  std::vector<PendingFile> Pending;
  std::vector<CFRef> CFRefs;
  std::string ZipPath;                    // the archive, as given to Parse
  std::vector<std::string> OverrideDirs;  // archive folders unpacked over the server
  std::string Root;                       // folder inside the archive holding the index or server
  std::string Launch;                     // server archives: "jar:<name>" or "args:<path>"

  // Moves pending "host" files with at least one https address on an allowed or
  // `trust`ed host into Files, keeping only those addresses; the rest stay in order.
  void Reclassify(const Policy& policy, const TrustFn& trust);
};

// An error for the user with a one-line hint (Error::hint()).
Error hinted(std::string hint, std::string msg);

// The note shown for a pending reason ("无法自动下载" for codes not set here).
std::string PendingNote(std::string_view reason);

// Reads the archive at `path`. Errors for an archive that cannot be placed carry a
// hint; nothing is written to disk.
Result<Pack> Parse(const std::string& path, const Policy& policy);

// The error for an archive that looks like a server whose core and version are not
// recognised.
Error ServerUnknownError();

// The content of one archive entry handed to a writer. Reads give at most the declared
// size; an entry that holds more than it declares, or less, or fails its checksum, makes
// Read fail, so a writer that copies until Read returns 0 never keeps a cut or padded
// file.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the entry.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The declared size.
  virtual int64_t size() const = 0;
};

// Receives one file: its path (cleaned, "/" separators) and its content.
using WriteFn = std::function<Status(const std::string& path, EntryReader& content)>;

// Hands every regular file under a "server" pack's root to `write`, in archive order,
// after the whole archive passed the name audit and the limits (200000 files, 8 GiB
// declared). `files` (when given) receives the number of files written, also on
// failure; the files written before a failure stay.
Status ExtractServer(const Pack& pack, const WriteFn& write, int64_t* files = nullptr);

// Hands every regular file of the pack's override folders to `write`: the first
// folder's entries, then the next's, each in archive order, with paths relative to
// their folder, after the same limits passed. Errors are returned unwrapped.
Status ExtractOverrides(const Pack& pack, const WriteFn& write);

}  // namespace th::modpack
