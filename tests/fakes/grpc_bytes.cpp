#include "grpc_bytes.h"

#include <grpcpp/server_context.h>

QByteArray bytesOf(const grpc::ByteBuffer &buffer)
{
    grpc::Slice slice;
    if (!buffer.DumpToSingleSlice(&slice).ok())
        return {};
    return QByteArray(reinterpret_cast<const char *>(slice.begin()), int(slice.size()));
}

QByteArray bytesOf(const grpc::string_ref &text)
{
    return QByteArray(text.data(), int(text.size()));
}

grpc::ByteBuffer bufferOf(const QByteArray &bytes)
{
    const grpc::Slice slice(bytes.constData(), size_t(bytes.size()));
    return grpc::ByteBuffer(&slice, 1);
}

QMultiMap<QByteArray, QByteArray> clientMetadataOf(const grpc::ServerContextBase &context)
{
    QMultiMap<QByteArray, QByteArray> metadata;
    for (const auto &[key, value] : context.client_metadata())
        metadata.insert(bytesOf(key), bytesOf(value));
    return metadata;
}
