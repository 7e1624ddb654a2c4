#pragma once
// The two forms of JSON the installer writes, both with object keys sorted by byte order:
// documents that readers parse (the format files, the copy audit, the receipt) pretty with
// plain slashes; the resume checkpoint compact with slashes escaped as "\/".

#include "Platform/JsonWriter.hpp"

namespace morva {

inline constexpr JsonWriteOptions repackDocumentJson{.pretty = true, .escapeSlashes = false};
inline constexpr JsonWriteOptions repackCheckpointJson{.pretty = false, .escapeSlashes = true};

} // namespace morva
