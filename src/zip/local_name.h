// Whether an entry's local header names the entry its central record names. Tools that
// walk the local headers extract by the local name and those that read the central
// directory by the central one, so an archive whose two names differ unpacks to
// different places in different hands: the read-back refuses our own such archives, and
// the readers refuse such archives from outside.
#pragma once

#include <string_view>

#include "zip/records.h"

namespace th::zip {

// `after_fixed`: the bytes that follow the header's fixed part (its name first); fewer
// than the name needs is no match.
inline bool SameLocalName(const LocalHeader& h, std::string_view after_fixed,
                          std::string_view central_name) {
  return h.name_length == central_name.size() &&
         after_fixed.substr(0, h.name_length) == central_name;
}

}  // namespace th::zip
