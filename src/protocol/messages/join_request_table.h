/*
 * Ties the members of the join request records to field numbers and printed names, in the order
 * the writer appends them.
 */
#pragma once
// Field tables of join_request.h (see records_table.h).

#include "protocol/messages/field_table.h"
#include "protocol/messages/join_request.h"

namespace velmora_protocol {

// The capabilities are packed into one field: {1, 2} gives key 0x6A, length 2, then the bytes 1
// and 2.
VX_TABLE_DECL(ClientInfo, VX_F(1, sdk), VX_F(2, version), VX_F(3, protocol), VX_F(4, os), VX_F(5, os_version),
              VX_F(6, device_model), VX_F(11, other_sdks), VX_F(12, client_protocol),
              VX_E(13, capabilities, ClientCapability))

VX_TABLE_DECL(ConnectionSettings, VX_F(1, auto_subscribe), VX_F(2, adaptive_stream))

VX_TABLE_DECL(JoinRequest, VX_F(1, client_info), VX_F(2, connection_settings), VX_F(4, attributes),
              VX_F(6, publisher_offer), VX_F(7, reconnect), VX_F(8, reconnect_reason),
              VX_F(9, participant_sid))

VX_TABLE_DECL(JoinRequestWrapper, VX_F(1, compression), VX_F(2, join_request))

}  // namespace velmora_protocol
