// The base URLs of every outside service the program talks to, in one record.
//
// Start-up makes one Endpoints with the real public services and hands each service
// the bases it reads; tests hand in http://127.0.0.1:<port> of local fakes instead.
// Each role has a base of its own (the download mirror swaps host text, so two roles
// sharing one base could not be told apart). Bases carry a scheme and no trailing
// slash. Production code never changes them from the environment.
#pragma once

#include <string>
#include <vector>

namespace th::app {

struct Endpoints {
  // The game maker's four hosts. The version service holds the version manifest
  // and the per-version files; the file host the server jars; the older metadata
  // host the Java runtime list; the download host older single files.
  std::string version_service = "https://piston-meta.mojang.com";
  std::string file_host = "https://piston-data.mojang.com";
  std::string old_meta_host = "https://launchermeta.mojang.com";
  std::string download_host = "https://launcher.mojang.com";
  // The SHA-1 of the game maker's log4j configuration file for 1.12-1.16.5, which is
  // also its path below the download host ("/v1/objects/<sha1>/log4j2_112-116.xml").
  std::string log4j_config_sha1 = "02937d122c86ce73319ef9975b58896fc1b491d1";
  // The public download mirror: the game maker's paths under its own host, plus
  // copies of the loader services ("/fabric-meta", "/forge", "/neoforge", "/maven").
  std::string mirror = "https://bmclapi2.bangbang93.com";

  // Project services of the plugin, proxy and hybrid cores.
  std::string paper_api = "https://fill.papermc.io";  // paper, folia, velocity, waterfall
  std::string purpur_api = "https://api.purpurmc.org";
  std::string leaves_api = "https://api.leavesmc.org";
  std::string mohist_api = "https://api.mohistmc.com";  // mohist, banner

  // Mod loaders.
  std::string fabric_meta = "https://meta.fabricmc.net";
  std::string forge_files = "https://files.minecraftforge.net";
  std::string forge_maven = "https://maven.minecraftforge.net";
  std::string neoforge_maven = "https://maven.neoforged.net";

  // Portable Java: the Adoptium mirror's listing and the Adoptium API.
  std::string adoptium_mirror = "https://mirrors.tuna.tsinghua.edu.cn";
  std::string adoptium_api = "https://api.adoptium.net";

  // The Modrinth API (version 2) the resource search, the install of a server and the
  // mod cart ask; the host of its file CDN; its web site (project pages).
  std::string modrinth_api = "https://api.modrinth.com/v2";
  std::string modrinth_cdn = "https://cdn.modrinth.com";
  std::string modrinth_web = "https://modrinth.com";

  // The player-profile service that gives online-mode UUIDs.
  std::string profile_service = "https://api.mojang.com";
  // The release API the self-update asks for new versions.
  std::string release_api = "https://api.github.com";

  // The hosts whose https files a modpack may name for download without asking: the
  // Modrinth file CDN, GitHub (main, raw content, release assets) and GitLab. Host
  // names, not URLs; tests name the host of their local fake.
  std::vector<std::string> pack_hosts = {"cdn.modrinth.com", "github.com",
                                         "raw.githubusercontent.com",
                                         "objects.githubusercontent.com", "gitlab.com"};
  // The CurseForge API, the host of its web site (project pages) and the domain of its
  // file CDN (the download addresses the API hands out lie below it).
  std::string curseforge_api = "https://api.curseforge.com";
  std::string curseforge_site = "curseforge.com";  // pages: this host or "www." + it
  std::string curseforge_cdn = "forgecdn.net";

  // Tunnels: the OpenFrp service's API, the frp project's release downloads (a
  // release's files lie under "/v<version>/"), and the two GitHub download proxies put
  // in front of GitHub addresses (each a prefix ending in "/").
  std::string openfrp_api = "https://api.openfrp.net";
  std::string frp_releases = "https://github.com/fatedier/frp/releases/download";
  std::string gh_proxy1 = "https://ghfast.top/";
  std::string gh_proxy2 = "https://gh-proxy.com/";

  // The default base URLs of the AI provider presets (the zhipu and ollama bases keep
  // their trailing slash: it is part of the address the providers document).
  std::string ai_deepseek = "https://api.deepseek.com";
  std::string ai_qwen = "https://dashscope.aliyuncs.com/compatible-mode/v1";
  std::string ai_qwen_intl = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
  std::string ai_kimi = "https://api.moonshot.cn/v1";
  std::string ai_kimi_intl = "https://api.moonshot.ai/v1";
  std::string ai_zhipu = "https://open.bigmodel.cn/api/paas/v4/";
  std::string ai_openai = "https://api.openai.com/v1";
  std::string ai_ollama = "http://localhost:11434/v1/";
  // The official Anthropic API host; a base on it counts as official.
  std::string ai_claude = "https://api.anthropic.com";
  // The public model price list (fetched behind the GitHub download proxies).
  std::string ai_prices =
      "https://raw.githubusercontent.com/BerriAI/litellm/main/"
      "model_prices_and_context_window.json";
};

}  // namespace th::app
