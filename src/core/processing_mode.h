// What happens to a recording's transcript after transcription. Shared by the
// areas that start, show and finish a recording session.
#pragma once

#include <cstdint>

namespace quorril {

enum class ProcessingMode : uint8_t {
  Standard = 0,  // no language model
  Llm = 1,       // the active prompt mode rewrites the text
  Command = 2,   // the spoken text is a request, applied to the selection
};

}  // namespace quorril
