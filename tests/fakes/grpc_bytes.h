#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/string_ref.h>

#include <QByteArray>
#include <QMultiMap>

namespace grpc {
class ServerContextBase;
}

// Conversions between gRPC's raw messages and the bytes the fakes record.
QByteArray bytesOf(const grpc::ByteBuffer &buffer);
QByteArray bytesOf(const grpc::string_ref &text);
grpc::ByteBuffer bufferOf(const QByteArray &bytes);
// The client's metadata of a call on the server's side.
QMultiMap<QByteArray, QByteArray> clientMetadataOf(const grpc::ServerContextBase &context);
