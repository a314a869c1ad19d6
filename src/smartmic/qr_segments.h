// Splits a text into numeric, alphanumeric and byte segments so that the QR
// bit stream is as short as possible, and encodes it at the smallest version
// that holds it.
#pragma once

#include <qrcodegen/qrcodegen.hpp>

#include <string_view>
#include <vector>

namespace quorril::smartmic {

// The shortest segmentation for a symbol of version `version` (the count
// fields' widths depend on the version range).
std::vector<qrcodegen::QrSegment> optimal_segments_for_version(std::string_view text, int version);

// The smallest symbol at `ecl` (versions 1 to 40, no boost of the level),
// each version tried with its own shortest segmentation. Throws
// qrcodegen::data_too_long when nothing holds it.
qrcodegen::QrCode encode_shortest(std::string_view text, qrcodegen::QrCode::Ecc ecl);

}  // namespace quorril::smartmic
