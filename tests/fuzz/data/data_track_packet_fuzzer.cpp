// Any bytes read as a data-track packet give a packet or a parse error, never a crash; a packet that
// was read writes out to bytes that read back to the same header and payload, and every truncation of
// those bytes reads without a crash. The input cut into length-prefixed packets also feeds one
// depacketizer, whose frames never exceed what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/data_track/local/packetizer.h"
#include "data/data_track/packet/packet.h"
#include "data/data_track/remote/depacketizer.h"
#include "seeds.h"

namespace {
using namespace velmora::data_track;

void check_packet(const uint8_t* data, size_t size) {
  SharedBytes bytes(std::vector<uint8_t>(data, data + size));
  auto first = deserialize(bytes);
  if (!first) {
    if (first.error().text().empty()) std::abort();
    return;
  }
  const auto& packet = first.value();
  if (packet.payload.size() > size) std::abort();
  SharedBytes again(serialize(packet));
  if (again.size() != header_length(packet.header.extensions) + packet.payload.size()) std::abort();
  auto second = deserialize(again);
  if (!second || !(second.value().header == packet.header) || !(second.value().payload == packet.payload)) std::abort();
  for (size_t cut = 0; cut < again.size(); ++cut) (void)deserialize(again.slice(0, cut));
}

void check_depacketizer(const uint8_t* data, size_t size) {
  if (size < 1) return;
  Depacketizer depacketizer(make_pipeline_options({static_cast<uint64_t>(data[0] % 4)}));
  size_t given = 0;
  for (size_t pos = 1; pos + 2 <= size;) {
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    auto packet = deserialize(SharedBytes(std::vector<uint8_t>(data + pos, data + pos + len)));
    pos += len;
    if (!packet) continue;
    given += packet.value().payload.size();
    auto out = depacketizer.push(std::move(packet).value());
    if (out.frame && out.frame->payload.size() > given) std::abort();
    if (out.drop && out.drop->text().empty()) std::abort();
  }
}

}  // namespace

// The packets of the packetizer's frames: one packet alone, and a frame's packets in the
// length-prefixed sequence the depacketizer is fed, for each option byte.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  std::vector<Seed> out;
  for (uint8_t options = 0; options < 4; ++options) {
    PacketCutter cutter(Handle::from_u16(static_cast<uint16_t>(options + 1)).value(), 1000, nullptr, 120);
    std::vector<uint8_t> content(300 + 50 * options);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31);
    DataTrackFrame frame{SharedBytes(std::move(content)), options % 2 ? std::optional<uint64_t>(77) : std::nullopt};
    auto wire = cutter.packetize(frame, 1000ULL * options).value();
    out.push_back(wire.front());
    Seed sequence{options};
    for (const auto& packet : wire) {
      sequence.push_back(static_cast<uint8_t>(packet.size() >> 8));
      sequence.push_back(static_cast<uint8_t>(packet.size()));
      sequence.insert(sequence.end(), packet.begin(), packet.end());
    }
    out.push_back(std::move(sequence));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_packet(data, size);
  check_depacketizer(data, size);
  return 0;
}
