/*
 * Folds the ICE and DTLS states of a transport into one peer connection state, and translates ICE
 * states and gathering states into the enums of the public API. The aggregate depends on its three
 * arguments alone and remembers nothing between calls. Its checks run in order of precedence and
 * the first match wins, so moving one changes the result.
 */
#include "lumeric/pc/connection_state.h"

namespace lumeric {

using PcState = PeerConnectionInterface::PeerConnectionState;
using transport::DtlsState;
using transport::IceState;

PcState AggregateConnectionState(IceState ice, DtlsState dtls, bool closed) {
  if (closed) return PcState::kClosed;
  // Failure outranks disconnection: ICE disconnected with DTLS failed gives failed.
  if (ice == IceState::kFailed || dtls == DtlsState::kFailed) return PcState::kFailed;
  if (ice == IceState::kDisconnected) return PcState::kDisconnected;
  // Closed counts as idle beside new, so ICE new with DTLS closed gives new, while ICE checking
  // with DTLS new matches no test and ends as connecting.
  const bool ice_idle = ice == IceState::kNew || ice == IceState::kClosed;
  const bool dtls_idle = dtls == DtlsState::kNew || dtls == DtlsState::kClosed;
  if (ice_idle && dtls_idle) return PcState::kNew;
  const bool ice_up = ice == IceState::kConnected || ice == IceState::kCompleted;
  if (ice_up && dtls == DtlsState::kConnected) return PcState::kConnected;
  // A transport whose DTLS ended while ICE stays up is no longer connected.
  if (ice_up && dtls == DtlsState::kClosed) return PcState::kDisconnected;
  return PcState::kConnecting;
}

PeerConnectionInterface::IceConnectionState ToApi(IceState ice) {
  using S = PeerConnectionInterface::IceConnectionState;
  switch (ice) {
    case IceState::kNew:
      return S::kIceConnectionNew;
    case IceState::kChecking:
      return S::kIceConnectionChecking;
    case IceState::kConnected:
      return S::kIceConnectionConnected;
    case IceState::kCompleted:
      return S::kIceConnectionCompleted;
    case IceState::kFailed:
      return S::kIceConnectionFailed;
    case IceState::kDisconnected:
      return S::kIceConnectionDisconnected;
    case IceState::kClosed:
      return S::kIceConnectionClosed;
  }
  // Reached only by a value outside the enumerators handled above.
  return S::kIceConnectionNew;
}

PeerConnectionInterface::IceGatheringState ToApi(transport::IceGatheringState gathering) {
  using S = PeerConnectionInterface::IceGatheringState;
  switch (gathering) {
    case transport::IceGatheringState::kNew:
      return S::kIceGatheringNew;
    case transport::IceGatheringState::kGathering:
      return S::kIceGatheringGathering;
    case transport::IceGatheringState::kComplete:
      return S::kIceGatheringComplete;
  }
  return S::kIceGatheringNew;
}

}  // namespace lumeric
