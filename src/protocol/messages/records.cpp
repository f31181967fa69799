/*
 * Turns the field tables of records_table.h into the member functions that records.h declares, so
 * the table templates are expanded here and users of the records need only the plain structs.
 */
#include "protocol/messages/records.h"

#include "protocol/messages/field_reader.h"
#include "protocol/messages/records_table.h"

namespace velmora_protocol {

// The order of these lines is free, as nested records are called through members already declared.
// A record named here must have a Table specialization, or the build fails.
VX_PROTOCOL_RECORD(TimedVersion)
VX_PROTOCOL_RECORD(Codec)
VX_PROTOCOL_RECORD(VideoLayer)
VX_PROTOCOL_RECORD(DataTrackFrameEncoding)
VX_PROTOCOL_RECORD(DataTrackSchemaEncoding)
VX_PROTOCOL_RECORD(DataTrackSchemaId)
VX_PROTOCOL_RECORD(DataTrackInfo)
VX_PROTOCOL_RECORD(SimulcastCodecInfo)
VX_PROTOCOL_RECORD(TrackInfo)
VX_PROTOCOL_RECORD(ParticipantPermission)
VX_PROTOCOL_RECORD(ParticipantInfo)
VX_PROTOCOL_RECORD(Room)
VX_PROTOCOL_RECORD(TrackPublishedResponse)
VX_PROTOCOL_RECORD(PublishDataTrackResponse)

VX_PROTOCOL_READER(TimedVersion)
VX_PROTOCOL_READER(Codec)
VX_PROTOCOL_READER(VideoLayer)
VX_PROTOCOL_READER(DataTrackFrameEncoding)
VX_PROTOCOL_READER(DataTrackSchemaEncoding)
VX_PROTOCOL_READER(DataTrackSchemaId)
VX_PROTOCOL_READER(DataTrackInfo)
VX_PROTOCOL_READER(SimulcastCodecInfo)
VX_PROTOCOL_READER(TrackInfo)
VX_PROTOCOL_READER(ParticipantPermission)
VX_PROTOCOL_READER(ParticipantInfo)
VX_PROTOCOL_READER(Room)
VX_PROTOCOL_READER(TrackPublishedResponse)
VX_PROTOCOL_READER(PublishDataTrackResponse)

}  // namespace velmora_protocol
