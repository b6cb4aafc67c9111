// The first files a creating flow writes into a new server folder: "eula.txt", the
// first "server.properties" and Fabric's launcher properties. Each file is written
// whole; errors are returned as they come.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "inst/create.h"
#include "util/result.h"

namespace th::inst {

// The game's EULA page (the consent box of the creation and the comment of eula.txt).
inline constexpr std::string_view kEULAURL = "https://aka.ms/MinecraftEULA";

// "eula.txt": a comment naming this application and the EULA page, then "eula=true".
Status writeEULA(const std::string& dir);

// Whether the first 64 KiB of the folder's "eula.txt" accept the EULA: a line that is
// "eula=true" with blanks allowed around each part, letter case ignored. False when
// the file cannot be read.
bool EULAAccepted(const std::string& dir);

// Sets "server-port", "online-mode", "allow-flight", "enforce-secure-profile"=false when
// `secure_off`, "motd" (default "Tarnhold 服务器"), and "difficulty" and "gamemode" when
// given, in this order, through the line editor; other lines stay.
Status writeFirstProps(const std::string& dir, const CreateReq& req, bool secure_off);

// Copies a file, making the target's parent folders; the copy error, else nothing.
Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// "fabric-server-launcher.properties" pointing the launcher at "server.jar".
Status writeFabricLauncherProps(const std::string& dir);

}  // namespace th::inst
