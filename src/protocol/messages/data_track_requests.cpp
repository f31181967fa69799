/*
 * Defines the operations that nine data-track and data-blob records declare, driven by their field
 * tables. Four of them also get a reader; DataBlob's depends on DataBlobKey's, because its key is
 * merged as a nested record.
 */
#include "protocol/messages/data_track_requests.h"

#include "protocol/messages/data_track_requests_table.h"
#include "protocol/messages/field_reader.h"

namespace velmora_protocol {

VX_PROTOCOL_RECORD(PublishDataTrackRequest)
VX_PROTOCOL_RECORD(UnpublishDataTrackRequest)
VX_PROTOCOL_RECORD(DataSubscriptionOptions)
VX_PROTOCOL_RECORD(DataSubscriptionUpdate)
VX_PROTOCOL_RECORD(UpdateDataSubscription)
VX_PROTOCOL_RECORD(DataBlobKey)
VX_PROTOCOL_RECORD(DataBlob)
VX_PROTOCOL_RECORD(StoreDataBlobRequest)
VX_PROTOCOL_RECORD(GetDataBlobRequest)

VX_PROTOCOL_READER(PublishDataTrackRequest)
VX_PROTOCOL_READER(UnpublishDataTrackRequest)
VX_PROTOCOL_READER(DataBlobKey)
VX_PROTOCOL_READER(DataBlob)

}  // namespace velmora_protocol
