#include "fake_signalling_service.h"

#include <synthesis.pb.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>

const QByteArray FakeSignallingService::METHOD = QByteArrayLiteral("/api.SynthesisService/synthesizeSigns");

namespace {

// Calls still open at the end get this long before the server cancels them.
constexpr std::chrono::seconds SHUTDOWN_GRACE{1};

QByteArray toBytes(const grpc::ByteBuffer &buffer)
{
    grpc::Slice slice;
    if (!buffer.DumpToSingleSlice(&slice).ok())
        return {};
    return QByteArray(reinterpret_cast<const char *>(slice.begin()), int(slice.size()));
}

grpc::ByteBuffer toBuffer(const QByteArray &bytes)
{
    const grpc::Slice slice(bytes.constData(), size_t(bytes.size()));
    return grpc::ByteBuffer(&slice, 1);
}

QByteArray fromStringRef(const grpc::string_ref &text)
{
    return QByteArray(text.data(), int(text.size()));
}

} // namespace

// One call; its reactions take the service's lock (gRPC may run them concurrently).
class FakeSignallingService::Reactor final : public grpc::ServerGenericBidiReactor
{
public:
    // With the service's lock held.
    Reactor(FakeSignallingService &service, const FakeSignallingScript &script, Record record,
            bool knownMethod)
        : service(service)
        , script(script)
        , record(std::move(record))
    {
        if (!knownMethod) {
            finished = true;
            Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
            return;
        }
        if (script.end == FakeSignallingScript::End::AtOnce) {
            finished = true;
            Finish(this->script.status);
            return;
        }
        StartRead(&incoming);
    }

    void OnReadDone(bool ok) override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        if (ok) {
            record->requests.append(toBytes(incoming));
            if (!finished)
                StartRead(&incoming);
        } else {
            readsEnded = true;
        }
        // The streamer request (or the client's close) sets the script going.
        respondedTo = true;
        writeNext();
        finishWhenDue();
    }

    void OnWriteDone(bool ok) override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        writing = false;
        if (ok)
            record->responsesWritten = ++written;
        else
            writesFailed = true;
        writeNext();
        finishWhenDue();
    }

    void OnCancel() override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        cancelled = true;
        record->cancelled = true;
        finishWhenDue();
    }

    void OnDone() override
    {
        {
            const std::lock_guard<std::mutex> lock(service.mutex);
            record->ended = true;
        }
        delete this;
    }

private:
    bool allWritten() const { return writesFailed || written == script.responses.size(); }

    void writeNext()
    {
        if (!respondedTo || writing || finished || allWritten())
            return;
        outgoing = toBuffer(script.responses.at(written));
        writing = true;
        StartWrite(&outgoing);
    }

    bool endIsDue() const
    {
        switch (script.end) {
        case FakeSignallingScript::End::AfterClientClose:
            return readsEnded && allWritten();
        case FakeSignallingScript::End::AfterResponses:
            return respondedTo && allWritten();
        case FakeSignallingScript::End::AtOnce:
            return true;
        case FakeSignallingScript::End::Never:
            return false;
        }
        return false;
    }

    void finishWhenDue()
    {
        // A write in flight completes (failed, once cancelled) before the call may finish.
        if (finished || writing || !(cancelled || endIsDue()))
            return;
        finished = true;
        Finish(cancelled ? grpc::Status::CANCELLED : script.status);
    }

    FakeSignallingService &service;
    const FakeSignallingScript script;
    const Record record;

    grpc::ByteBuffer incoming;
    grpc::ByteBuffer outgoing;
    int written = 0;
    bool respondedTo = false;
    bool writing = false;
    bool writesFailed = false;
    bool readsEnded = false;
    bool cancelled = false;
    bool finished = false;
};

FakeSignallingService::~FakeSignallingService()
{
    if (!server)
        return;
    server->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
    server->Wait();
}

bool FakeSignallingService::start(const TestCa &ca)
{
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {ca.serverKeyPem().toStdString(), ca.serverCertificatePem().toStdString()});
    int selectedPort = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &selectedPort);
    builder.RegisterCallbackGenericService(this);
    server = builder.BuildAndStart();
    serverPort = quint16(selectedPort);
    return server && selectedPort != 0;
}

void FakeSignallingService::enqueue(const FakeSignallingScript &script)
{
    const std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(script);
}

void FakeSignallingService::reset()
{
    const std::lock_guard<std::mutex> lock(mutex);
    scripts.clear();
    seen.clear();
}

int FakeSignallingService::callCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return int(seen.size());
}

FakeSignallingCall FakeSignallingService::call(int index) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return index >= 0 && size_t(index) < seen.size() ? *seen[size_t(index)] : FakeSignallingCall();
}

grpc::ServerGenericBidiReactor *
FakeSignallingService::CreateReactor(grpc::GenericCallbackServerContext *context)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const Record record = std::make_shared<FakeSignallingCall>();
    record->method = QByteArray::fromStdString(context->method());
    for (const auto &[key, value] : context->client_metadata())
        record->metadata.insert(fromStringRef(key), fromStringRef(value));
    seen.push_back(record);

    const bool knownMethod = record->method == METHOD;
    FakeSignallingScript script;
    if (knownMethod && !scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
    }
    // gRPC owns it until its OnDone.
    return new Reactor(*this, script, record, knownMethod);
}

namespace {

QByteArray bytesOf(const api::SignsSynthesisResponse &response)
{
    return QByteArray::fromStdString(response.SerializeAsString());
}

} // namespace

QByteArray FakeSignallingService::streamerReady(const QString &server, const QString &user, const QString &password)
{
    api::SignsSynthesisResponse response;
    api::StreamerReady *ready = response.mutable_streamerready();
    ready->set_iceserver(server.toStdString());
    ready->set_iceuser(user.toStdString());
    ready->set_icepassword(password.toStdString());
    return bytesOf(response);
}

QByteArray FakeSignallingService::offer(const QString &sdp)
{
    api::SignsSynthesisResponse response;
    response.mutable_offer()->set_sdp(sdp.toStdString());
    return bytesOf(response);
}

QByteArray FakeSignallingService::candidate(const QString &line, const QString &sdpMid, int index)
{
    api::SignsSynthesisResponse response;
    api::IceCandidate *ice = response.mutable_icecandidate();
    ice->set_candidate(line.toStdString());
    ice->set_sdpmid(sdpMid.toStdString());
    ice->set_sdpmlineindex(index);
    return bytesOf(response);
}
