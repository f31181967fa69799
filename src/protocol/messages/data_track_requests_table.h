#pragma once
// Field tables of data_track_requests.h, shared by its .cpp (which derives the writers and readers from them)
// and by the tests that walk every record. Not for other code: it pulls in the table templates.

#include "protocol/messages/data_track_requests.h"
#include "protocol/messages/field_table.h"

namespace velmora_protocol {

VX_TABLE_DECL(PublishDataTrackRequest, VX_F(1, pub_handle), VX_F(2, name),
              VX_E(3, encryption, EncryptionType), VX_F(4, frame_encoding), VX_F(5, schema))

VX_TABLE_DECL(UnpublishDataTrackRequest, VX_F(1, pub_handle))

VX_TABLE_DECL(DataSubscriptionOptions, VX_F(1, value))

VX_TABLE_DECL(DataSubscriptionUpdate, VX_F(1, track_sid), VX_F(2, subscribe), VX_F(3, options))

VX_TABLE_DECL(UpdateDataSubscription, VX_F(1, updates))

VX_TABLE_DECL(DataBlobKey, oneof<&R::key>("key", Alt<1, data_blob_key::Generic>{"Generic"},
                                          Alt<2, data_blob_key::SchemaId>{"SchemaId"}))

VX_TABLE_DECL(DataBlob, VX_F(1, key), VX_F(2, contents))

VX_TABLE_DECL(StoreDataBlobRequest, VX_F(1, request_id), VX_F(2, blob))

VX_TABLE_DECL(GetDataBlobRequest, VX_F(1, request_id), VX_F(2, string_2), VX_F(3, key))

}  // namespace velmora_protocol
