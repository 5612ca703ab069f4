// The phone bridge's answer to a settings poll, as the bridge client handles a finished reply:
// the input is the reply's body. The reply is a stand-in that holds the bytes; the handling is
// the client's own slot, reached through its meta-object as the reply's finished signal does.
#include "fuzz_check.h"
#include "v_bluetooth_controller.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A finished reply without error whose body is the given bytes.
class CannedReply : public QNetworkReply
{
public:
    explicit CannedReply(const QByteArray &body)
        : content(body)
    {
        setOperation(QNetworkAccessManager::PostOperation);
        setError(NoError, QString());
        setFinished(true);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return content.size() - offset + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 length = qMin(maxSize, qint64(content.size() - offset));
        if (length <= 0)
            return -1;
        std::memcpy(data, content.constData() + offset, size_t(length));
        offset += int(length);
        return length;
    }

private:
    const QByteArray content;
    int offset = 0;
};

VBluetoothController *controller = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Timers and deferred deletion need the application object; no event loop ever runs, so the
    // poll never goes out.
    new QCoreApplication(*argc, *argv);
    auto *const manager = new QNetworkAccessManager();
    controller = new VBluetoothController(manager, 9, false, true, false, false, false, false, true, true,
                                          QStringLiteral("en"), QStringLiteral("ru-RU"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (nestedDeeperThanShown(data, size))
        return 0;
    auto *const reply = new CannedReply(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    QMetaObject::invokeMethod(controller, "processSettingsResponse", Qt::DirectConnection,
                              Q_ARG(QNetworkReply *, reply));
    // The client released the reply with deleteLater.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
