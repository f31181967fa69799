// lumeric's identity, used in the SDP origin line and in logs.
namespace lumeric {
const char* version() { return "lumeric/0.1"; }
}  // namespace lumeric
