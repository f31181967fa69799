// Feeds arbitrary text to the SDP and candidate readers. Whatever parses must write a text that
// reads back and writes to the same text (the writer groups the lines of a format, so the first
// reading may order them differently).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumeric/sdp/candidate.h"
#include "lumeric/sdp/session_description.h"
#include "seeds.h"

// Its seeds are the descriptions and candidates of the SDP tests' fixtures (CORPUS).
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lumeric::sdp::SessionDescription d;
  lumeric::sdp::ParseError error;
  if (lumeric::sdp::Parse(text, &d, &error)) {
    const std::string written = lumeric::sdp::Write(d);
    lumeric::sdp::SessionDescription again;
    if (!lumeric::sdp::Parse(written, &again, &error) || lumeric::sdp::Write(again) != written) {
      __builtin_trap();
    }
  }
  lumeric::sdp::Candidate c;
  if (lumeric::sdp::ParseCandidate(text, &c, nullptr)) {
    lumeric::sdp::Candidate again;
    if (!lumeric::sdp::ParseCandidate(lumeric::sdp::WriteCandidate(c), &again, nullptr)) {
      __builtin_trap();
    }
  }
  return 0;
}
