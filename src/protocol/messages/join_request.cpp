/*
 * Defines the length, write and read members of the join request records from their field tables,
 * one writer macro and one reader macro per record.
 */
#include "protocol/messages/join_request.h"

#include "protocol/messages/field_reader.h"
#include "protocol/messages/join_request_table.h"

namespace velmora_protocol {

VX_PROTOCOL_RECORD(ClientInfo)
VX_PROTOCOL_RECORD(ConnectionSettings)
VX_PROTOCOL_RECORD(JoinRequest)
VX_PROTOCOL_RECORD(JoinRequestWrapper)

VX_PROTOCOL_READER(ClientInfo)
VX_PROTOCOL_READER(ConnectionSettings)
VX_PROTOCOL_READER(JoinRequest)
VX_PROTOCOL_READER(JoinRequestWrapper)

}  // namespace velmora_protocol
