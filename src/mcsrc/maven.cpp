// Maven metadata decoding (documents.h), kept apart so that only this file pulls
// in the XML parser.
#include <pugixml.hpp>

#include "mcsrc/documents.h"

namespace th::mcsrc {

Result<std::vector<std::string>> ParseMavenVersions(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Errorf("XML 解析失败: {}", parsed.description());
  std::vector<std::string> versions;
  pugi::xml_node list = doc.document_element().child("versioning").child("versions");
  for (pugi::xml_node v : list.children("version")) versions.emplace_back(v.text().get());
  return versions;
}

}  // namespace th::mcsrc
