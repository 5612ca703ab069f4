// The signalling protocol's messages on the wire, byte for byte.
#include <synthesis.pb.h>

#include <google/protobuf/descriptor.h>

#include <QtTest>

namespace {

QByteArray bytesOf(const google::protobuf::MessageLite &message)
{
    return QByteArray::fromStdString(message.SerializeAsString());
}

QByteArray streamer(const std::string &text, bool allowCaching, const std::string &lookId,
                    float speed, float cropRatio)
{
    api::SignsSynthesisRequest request;
    api::StreamerRequest *streamer = request.mutable_streamer();
    streamer->set_text(text);
    streamer->set_allowcaching(allowCaching);
    streamer->set_lookid(lookId);
    streamer->set_speed(speed);
    streamer->set_cropratio(cropRatio);
    return bytesOf(request);
}

QByteArray candidate(const std::string &line, const std::string &sdpMid, int index)
{
    api::SignsSynthesisRequest request;
    api::IceCandidate *ice = request.mutable_icecandidate();
    ice->set_candidate(line);
    ice->set_sdpmid(sdpMid);
    ice->set_sdpmlineindex(index);
    return bytesOf(request);
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class TstSignallingWire : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requests_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QByteArray>("expected");

        api::SignsSynthesisRequest ping;
        ping.mutable_ping();
        QTest::newRow("ping: member 4, empty") << bytesOf(ping) << hex("2200");

        QTest::newRow("streamer request for abc")
            << streamer("abc", false, "0", 1.0f, 0.0f) << hex("0a0d" "0a03616263" "1a0130" "250000803f");
        QTest::newRow("streamer request, every field set")
            << streamer("abc", true, "7", 1.5f, 0.5f)
            << hex("0a14" "0a03616263" "1001" "1a0137" "250000c03f" "2d0000003f");
        QTest::newRow("streamer request, UTF-8 text")
            << streamer("Привет", false, "0", 1.0f, 0.75f)
            << hex("0a1b" "0a0cd09fd180d0b8d0b2d0b5d182" "1a0130" "250000803f" "2d0000403f");

        api::SignsSynthesisRequest emptyAnswer;
        emptyAnswer.mutable_answer()->set_sdp("");
        QTest::newRow("answer with empty SDP still present") << bytesOf(emptyAnswer) << hex("1200");
        api::SignsSynthesisRequest answer;
        answer.mutable_answer()->set_sdp("v=0");
        QTest::newRow("answer") << bytesOf(answer) << hex("1205" "0a03763d30");

        QTest::newRow("candidate of media section 0: no field 3")
            << candidate("c", "0", 0) << hex("1a06" "0a0163" "120130");
        QTest::newRow("candidate of media section 1")
            << candidate("c", "1", 1) << hex("1a08" "0a0163" "120131" "1801");
    }

    void requests()
    {
        QFETCH(QByteArray, written);
        QFETCH(QByteArray, expected);
        QCOMPARE(written.toHex(' '), expected.toHex(' '));
    }

    void responses_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<int>("kind");

        const int none = api::SignsSynthesisResponse::DATA_NOT_SET;
        QTest::newRow("empty response: no known kind") << QByteArray() << true << none;
        QTest::newRow("a later kind (member 9): unknown field") << hex("4a00") << true << none;
        QTest::newRow("empty streamer ready")
            << hex("0a00") << true << int(api::SignsSynthesisResponse::kStreamerReady);
        QTest::newRow("offer") << hex("1205" "0a03763d30") << true << int(api::SignsSynthesisResponse::kOffer);
        QTest::newRow("candidate") << hex("1a06" "0a0163" "120130") << true
                                   << int(api::SignsSynthesisResponse::kIceCandidate);
        QTest::newRow("SDP not UTF-8: rejected") << hex("1203" "0a01ff") << false << none;
    }

    void responses()
    {
        QFETCH(QByteArray, received);
        QFETCH(bool, parses);
        QFETCH(int, kind);
        api::SignsSynthesisResponse response;
        QCOMPARE(response.ParseFromArray(received.constData(), received.size()), parses);
        if (parses)
            QCOMPARE(int(response.Data_case()), kind);
    }

    void candidateWithoutIndexReadsZero()
    {
        api::IceCandidate ice;
        const QByteArray bytes = hex("0a0163" "120130");
        QVERIFY(ice.ParseFromArray(bytes.constData(), bytes.size()));
        QCOMPARE(ice.sdpmlineindex(), 0);
        QCOMPARE(QByteArray::fromStdString(ice.sdpmid()), QByteArray("0"));
    }

    void serviceHasOneBidirectionalMethod()
    {
        const google::protobuf::ServiceDescriptor *service =
            api::SignsSynthesisRequest::descriptor()->file()->FindServiceByName("SynthesisService");
        QVERIFY(service);
        QCOMPARE(service->method_count(), 1);
        const google::protobuf::MethodDescriptor *method = service->method(0);
        QCOMPARE(QByteArray::fromStdString(method->full_name()),
                 QByteArray("api.SynthesisService.synthesizeSigns"));
        QVERIFY(method->client_streaming());
        QVERIFY(method->server_streaming());
        QCOMPARE(method->input_type(), api::SignsSynthesisRequest::descriptor());
        QCOMPARE(method->output_type(), api::SignsSynthesisResponse::descriptor());
    }
};

QTEST_APPLESS_MAIN(TstSignallingWire)
#include "tst_signalling_wire.moc"
