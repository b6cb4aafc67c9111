// The worlds the backup benchmark backs up, in three shapes, generated from a fixed seed:
//
//   regions  region-like files of 1-8 MiB in 4 KiB sectors (a quarter repetitive NBT-like
//            tags, the rest random bytes as compressed chunks are, each padded with zeros)
//            and about 5,000 small files (player data, maps, statistics);
//   large    the same sectors in region files of 9-16 MiB, as busy worlds have;
//   spans    files of 24-40 MiB of 64 KiB blocks, each random or zeros;
//   many     a long-played modded world: eleven dimensions, each with its region files of
//            1-12 MiB and small files of 1-50 KiB (json text, NBT-like tags, gzip-packed
//            random bytes) in their data folders, the small files about 30 % of the bytes
//            (a 1.76 GB world of this kind holds 20,000 of them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace th::bench {

class Rng {
 public:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  void Fill(char* p, size_t n) {
    for (size_t k = 0; k < n; k += 8) {
      uint64_t v = Next();
      std::memcpy(p + k, &v, std::min<size_t>(8, n - k));
    }
  }

 private:
  uint64_t state_ = 0x1234567;
};

// NBT-like text: the same tags again and again with changing numbers.
inline void Tags(Rng& rng, char* p, size_t n) {
  static const char* kinds[] = {"minecraft:stone", "minecraft:dirt", "minecraft:oak_log",
                                "minecraft:zombie", "minecraft:chest"};
  std::string s;
  while (s.size() < n) {
    s += "{id:\"";
    s += kinds[rng.Below(5)];
    s += "\",Count:" + std::to_string(rng.Below(64)) + "b,Slot:" + std::to_string(rng.Below(27)) +
         "b,Pos:[" + std::to_string(rng.Below(300)) + "d," + std::to_string(rng.Below(256)) + "d]}";
  }
  std::memcpy(p, s.data(), n);
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Region sectors: a quarter tags, the rest a compressed chunk of 1-4 KiB and zeros.
inline void Sectors(Rng& rng, std::string& region) {
  for (size_t at = 0; at < region.size(); at += 4096) {
    const size_t room = std::min<size_t>(4096, region.size() - at);
    if (rng.Below(4) == 0) {
      Tags(rng, region.data() + at, room);
    } else {
      rng.Fill(region.data() + at, std::min<size_t>(room, 1024 + rng.Below(3072)));
    }
  }
}

// Blocks of 64 KiB, each random or zeros.
inline void Blocks(Rng& rng, std::string& data) {
  for (size_t at = 0; at < data.size(); at += 64 << 10) {
    if (rng.Below(2) == 0) rng.Fill(data.data() + at, std::min<size_t>(64 << 10, data.size() - at));
  }
}

// JSON-like text: keys and numbers, as advancements, statistics and mods' configs are.
inline void Json(Rng& rng, char* p, size_t n) {
  std::string s = "{\n";
  while (s.size() < n) {
    s += "  \"minecraft:" + std::to_string(rng.Below(400)) +
         "\": {\"done\": " + (rng.Below(2) ? "true" : "false") +
         ", \"count\": " + std::to_string(rng.Below(100000)) + "},\n";
  }
  std::memcpy(p, s.data(), n);
}

// The "many" shape: eleven dimensions of small files beside region files.
inline void ManyFiles(Rng& rng, const std::filesystem::path& world, int64_t bytes) {
  static const char* dims[] = {"",
                               "DIM-1/",
                               "DIM1/",
                               "dimensions/twilightforest/twilight_forest/",
                               "dimensions/aether/the_aether/",
                               "dimensions/undergarden/undergarden/",
                               "dimensions/ae2/spatial_storage/",
                               "dimensions/mining_dim/mining/",
                               "dimensions/rftools/dim1/",
                               "dimensions/blue_skies/everbright/",
                               "dimensions/blue_skies/everdawn/"};
  static const char* folders[] = {"data/", "playerdata/", "stats/", "advancements/", "poi/"};
  int64_t small = bytes * 3 / 10;
  for (int i = 0; small > 0; ++i) {
    std::string data(1024 + rng.Below(49 * 1024), '\0');
    const int kind = static_cast<int>(rng.Below(3));
    if (kind == 0) {
      Json(rng, data.data(), data.size());
    } else if (kind == 1) {
      Tags(rng, data.data(), data.size());
    } else {
      rng.Fill(data.data(), data.size());  // gzip-packed files do not shrink
    }
    static const char* ext[] = {".json", ".dat", ".dat.gz"};
    WriteFile(world / dims[i % 11] / folders[(i / 11) % 5] / ("f" + std::to_string(i) + ext[kind]),
              data);
    small -= static_cast<int64_t>(data.size());
    bytes -= static_cast<int64_t>(data.size());
  }
  std::string data;
  for (int i = 0; bytes > 0; ++i) {
    const int64_t size = std::min<int64_t>(bytes, (1 + rng.Below(12)) << 20);
    data.assign(static_cast<size_t>(size), '\0');
    Sectors(rng, data);
    WriteFile(world / dims[i % 11] / "region" / ("r." + std::to_string(i / 11) + ".0.mca"), data);
    bytes -= size;
  }
}

// Writes a world of about `bytes` in `shape` ("regions", "large", "spans" or "many") into
// dir/world; false for an unknown shape.
inline bool MakeWorld(const std::filesystem::path& dir, const std::string& shape, int64_t bytes) {
  Rng rng;
  const std::filesystem::path world = dir / "world";
  if (shape == "many") {
    WriteFile(world / "level.dat", std::string(2000, 'l'));
    ManyFiles(rng, world, bytes);
    return true;
  }
  WriteFile(world / "level.dat", std::string(2000, 'l'));
  if (shape == "regions") {
    for (int i = 0; i < 5000; ++i) {
      static const char* folders[] = {"playerdata", "data", "stats", "advancements", "poi"};
      std::string data(512 + rng.Below(8 * 1024), '\0');
      if (i % 2 == 0) {
        Tags(rng, data.data(), data.size());
      } else {
        rng.Fill(data.data(), data.size());  // gzip-packed files do not shrink
      }
      WriteFile(world / folders[i % 5] / ("f" + std::to_string(i) + ".dat"), data);
      bytes -= static_cast<int64_t>(data.size());
    }
  } else if (shape != "large" && shape != "spans") {
    return false;
  }
  std::string data;
  for (int i = 0; bytes > 0; ++i) {
    const int64_t size = std::min<int64_t>(bytes, shape == "regions" ? (1 + rng.Below(8)) << 20
                                                  : shape == "large" ? (9 + rng.Below(8)) << 20
                                                                     : (24 + rng.Below(17)) << 20);
    data.assign(static_cast<size_t>(size), '\0');
    if (shape == "spans") {
      Blocks(rng, data);
    } else {
      Sectors(rng, data);
    }
    WriteFile(
        world / "region" / ("r." + std::to_string(i % 40) + "." + std::to_string(i / 40) + ".mca"),
        data);
    bytes -= size;
  }
  return true;
}

}  // namespace th::bench
