#include "protocol/messages/data_track_requests.h"

#include "protocol/messages/field_table.h"

namespace velmora_protocol {

VX_TABLE(PublishDataTrackRequest, VX_F(1, pub_handle), VX_F(2, name), VX_E(3, encryption, EncryptionType),
         VX_F(4, frame_encoding), VX_F(5, schema))

VX_TABLE(UnpublishDataTrackRequest, VX_F(1, pub_handle))

VX_TABLE(DataSubscriptionOptions, VX_F(1, value))

VX_TABLE(DataSubscriptionUpdate, VX_F(1, track_sid), VX_F(2, subscribe), VX_F(3, options))

VX_TABLE(UpdateDataSubscription, VX_F(1, updates))

VX_TABLE(DataBlobKey, oneof<&R::key>("key", Alt<1, data_blob_key::Generic>{"Generic"},
                                     Alt<2, data_blob_key::SchemaId>{"SchemaId"}))

VX_TABLE(DataBlob, VX_F(1, key), VX_F(2, contents))

VX_TABLE(StoreDataBlobRequest, VX_F(1, request_id), VX_F(2, blob))

VX_TABLE(GetDataBlobRequest, VX_F(1, request_id), VX_F(2, string_2), VX_F(3, key))

}  // namespace velmora_protocol
