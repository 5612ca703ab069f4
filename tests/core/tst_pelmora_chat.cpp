// The controller's chat glue against a real Prosody: what the device shows reaches its room,
// guests' texts reach the screen, the presence carries the device's state. The controller is
// driven through its real senders: the phone bridge's settings replies, the microcontroller's
// serial line and the chat client; the capture pipeline's signals are emitted by the test.
#include "controller_suite.h"
#include "fake_http_server.h"
#include "prosody_server.h"
#include "room_guest.h"
#include "v_bluetooth_controller.h"
#include "v_buttons_controller.h"
#include "v_module_settings.h"
#include "v_pelmora.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString MODEL = QStringLiteral("/usr/local/share/pelmora/models/silero_vad.onnx");
const QString DEVICE = QStringLiteral("mirelo.7");
const QString DEVICE_PASSWORD = QStringLiteral("device-pw-7");
constexpr int WAIT_MS = 30000;
// For a presence caused by one change: well under the client's 30-s refresh of the presence, so
// that a refresh cannot pass for it.
constexpr int PRESENCE_WAIT_MS = 10000;

// The clear-history requests Prosody received (it logs the opening tag of every stanza).
int clearHistoryRequests(const QString &prosodyLog)
{
    const QRegularExpression received(QStringLiteral("Received\\[c2s\\]: (<iq [^>]*>)"));
    int count = 0;
    for (const QString &line : prosodyLog.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = received.match(line);
        if (match.hasMatch() && match.captured(1).contains(QLatin1String("type='set'")) &&
            match.captured(1).contains(QLatin1String("to='localhost'")))
            ++count;
    }
    return count;
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

class TstPelmoraChat : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home;
    std::unique_ptr<SerialLine> line;
    std::unique_ptr<ProsodyServer> prosody;
    std::unique_ptr<FakeHttpServer> bridge;
    std::unique_ptr<VPelmora> controller;
    std::unique_ptr<RoomGuest> guest;

    QString roomJid() const { return DEVICE + QStringLiteral("@") + prosody->mucDomain(); }

    void makeController()
    {
        controller = std::make_unique<VPelmora>(home.path() + QStringLiteral("/sound_"), home.path(), QStringLiteral("key"), 0, 0,
                                                std::chrono::milliseconds(0), bridge->port(), 7, QString(), QStringLiteral("mic"),
                                                prosody->domain(), QStringLiteral("localhost"), prosody->httpsPort(), 0,
                                                DEVICE_PASSWORD, MODEL, 0.5f, QString(), QString(), QString(), 0);
    }

    QString status(bool recording, bool comments, bool ble = false, bool array = false, const QString &user = QString()) const
    {
        return QStringLiteral("<?xml version=\"1.0\"?><hardware wifi=\"%1\" ble=\"%2\" recording=\"%3\" usingArray=\"%4\" "
                              "commentsEnabled=\"%5\" userName=\"%6\"/>\n")
            .arg(flag(!controller->isEthernetConnected()), flag(ble), flag(recording), flag(array), flag(comments), user);
    }

    VButtonsController *buttons() const { return controller->findChild<VButtonsController *>(); }
    VBluetoothController *phone() const { return controller->findChild<VBluetoothController *>(); }
    // The sound processor (this suite does not build the speech library's headers in), whose
    // signals the test emits as the capture pipeline would.
    QObject *processor() const
    {
        for (QObject *child : controller->children()) {
            if (qstrcmp(child->metaObject()->className(), "VSoundProcessor") == 0)
                return child;
        }
        return nullptr;
    }
    void fromPipeline(const char *signal)
    {
        QVERIFY(processor());
        QVERIFY(QMetaObject::invokeMethod(processor(), signal, Qt::DirectConnection));
    }

    // The shared senders, with this suite's serial line, buttons reader, bridge and its client.
    template <typename Signal>
    void fromMicrocontroller(const QByteArray &message, Signal signal)
    {
        ::fromMicrocontroller(*line, buttons(), message, signal);
    }
    template <typename Signal>
    void fromPhone(const QByteArray &reply, Signal signal)
    {
        ::fromPhone(*bridge, phone(), reply, signal);
    }

    // A presence of the device that arrived after the first `seen` ones carries this document.
    bool newPresenceIs(int seen, gloox::Presence::PresenceType type, const QString &document) const
    {
        return guest->presencesOf(DEVICE).size() > seen && guest->lastPresenceIs(DEVICE, type, document);
    }

    bool guestSeesStatus(const QString &document) const
    {
        for (const RoomGuest::RoomPresence &presence : guest->presencesOf(DEVICE)) {
            if (presence.status == document)
                return true;
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        prosody = std::make_unique<ProsodyServer>();
        QVERIFY2(prosody->isRunning(), qPrintable(prosody->errorString()));
        QVERIFY(prosody->registerUser(DEVICE, DEVICE_PASSWORD));
        QVERIFY(prosody->registerUser(RoomGuest::user(), RoomGuest::password()));
        qputenv("SSL_CERT_FILE", prosody->caFilePath().toUtf8());
        // The line exists before the controller, which opens it at once.
        line = std::make_unique<SerialLine>();
        QVERIFY2(line->isConnected(), qPrintable(line->log()));
        bridge = std::make_unique<FakeHttpServer>();
        QVERIFY(bridge->listen());
        {
            VModuleSettings settings;
            settings.clear();
            settings.setTranslationEnabled(false);
            settings.setUsingMicrophoneArray(false);
            settings.setOnlineChatEnabled(true);
        }
        makeController();
        QTRY_VERIFY_WITH_TIMEOUT(clearHistoryRequests(prosody->log()) == 1, WAIT_MS);
        guest = std::make_unique<RoomGuest>(*prosody, roomJid(), QStringLiteral("guest"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->isJoined(), WAIT_MS);
    }

    void cleanupTestCase()
    {
        guest.reset();
        controller.reset();
        prosody.reset();
        line.reset();
    }

    void publishedTextsReachTheRoom()
    {
        const int before = guest->bodiesFrom(DEVICE).size();
        controller->addKeyboardInput(QStringLiteral("Добрый день"));
        QVERIFY(processor());
        QVERIFY(QMetaObject::invokeMethod(processor(), "phraseRecognized", Qt::DirectConnection,
                                          Q_ARG(QString, QStringLiteral("привет мир ")), Q_ARG(bool, true)));
        fromPhone("{\"userTexts\": [\"с телефона\"]}", &VBluetoothController::newUserTexts);
        QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(DEVICE).mid(before), (QStringList{"+Добрый день", "Привет мир.", "с телефона"}), WAIT_MS);
    }

    // Guests' texts reach the screen only while comments are enabled, and go back to no one.
    void guestTextsFollowTheComments()
    {
        QSignalSpy shown(controller.get(), &VPelmora::showUserTexts);
        guest->say(QStringLiteral("не видно"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(QStringLiteral("guest")).contains(QStringLiteral("не видно")), WAIT_MS);
        fromPhone("{\"enableOnlineChatComments\": true}", &VBluetoothController::newEnableOnlineChatComments);
        QTRY_VERIFY_WITH_TIMEOUT(guestSeesStatus(status(true, true)), WAIT_MS);
        guest->say(QStringLiteral("+Да"));
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, WAIT_MS);
        QCOMPARE(shown.first().first().toStringList(), QStringList{"Да"});
        QVERIFY(bridge->waitForRequests("/text", 1));
        const int deviceMessages = guest->bodiesFrom(DEVICE).size();
        controller->addKeyboardInput(QStringLiteral("отметка"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(DEVICE).size() == deviceMessages + 1, WAIT_MS);
        QCOMPARE(guest->bodiesFrom(DEVICE).last(), QStringLiteral("+отметка"));
        fromPhone("{\"enableOnlineChatComments\": false}", &VBluetoothController::newEnableOnlineChatComments);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
    }

    // Free mode records all the time; push-to-recognize only while the microphone is open.
    void recordingInTheStatus()
    {
        // Settled: the presence of the state before the test is in.
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        const auto seen = [this] { return int(guest->presencesOf(DEVICE).size()); };
        int before = seen();
        // Free mode: the closed microphone still counts as recording, in a presence of its own.
        controller->setRecordingAllowed(false);
        QTRY_VERIFY_WITH_TIMEOUT(newPresenceIs(before, gloox::Presence::Available, status(true, false)), PRESENCE_WAIT_MS);
        fromMicrocontroller("SB1S\r", &VButtonsController::toggleMicrophoneMode);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(false, false)), WAIT_MS);
        controller->setRecordingAllowed(true);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        fromMicrocontroller("SB1S\r", &VButtonsController::toggleMicrophoneMode);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        // Speech heard: do not disturb, the same document.
        before = seen();
        fromPipeline("phraseStarted");
        QTRY_VERIFY_WITH_TIMEOUT(newPresenceIs(before, gloox::Presence::DND, status(true, false)), PRESENCE_WAIT_MS);
        fromPipeline("phraseFinished");
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
    }

    // The phone's microphone choice, its connection and the user name it gives each change the
    // device's status in the room; the state is put back at the end.
    void statusFollowsThePhone()
    {
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        const auto available = gloox::Presence::Available;
        fromPhone("{\"usingMicrophoneArray\": true}", &VBluetoothController::newActiveMicrophone);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, available, status(true, false, false, true)), PRESENCE_WAIT_MS);
        fromPhone("{\"usingMicrophoneArray\": false}", &VBluetoothController::newActiveMicrophone);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, available, status(true, false)), PRESENCE_WAIT_MS);
        fromPhone("{\"bluetoothConnected\": true}", &VBluetoothController::newBluetoothConnectionStatus);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, available, status(true, false, true)), PRESENCE_WAIT_MS);
        fromPhone("{\"userTexts\": [\"//Анна\"]}", &VBluetoothController::newUserName);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, available, status(true, false, true, false, QStringLiteral("Анна"))),
                                 PRESENCE_WAIT_MS);
        // Disconnected: the name given for this connection goes with it.
        fromPhone("{\"bluetoothConnected\": false}", &VBluetoothController::newBluetoothConnectionStatus);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, available, status(true, false)), PRESENCE_WAIT_MS);
    }

    void removingAndClearing()
    {
        controller->addKeyboardInput(QStringLiteral("лишнее"));
        QTRY_VERIFY_WITH_TIMEOUT(!guest->messagesFrom(DEVICE).isEmpty() &&
                                     guest->messagesFrom(DEVICE).last().body == QStringLiteral("+лишнее"),
                                 WAIT_MS);
        const QString newestId = guest->messagesFrom(DEVICE).last().stanzaId;
        QVERIFY(!newestId.isEmpty());
        fromMicrocontroller("SB5S\r", &VButtonsController::removeLastPhrase);
        QTRY_VERIFY_WITH_TIMEOUT(guest->messagesFrom(DEVICE).last().removeId == newestId, WAIT_MS);

        int before = clearHistoryRequests(prosody->log());
        fromMicrocontroller("SB5L\r", &VButtonsController::clearTexts);
        QTRY_COMPARE_WITH_TIMEOUT(clearHistoryRequests(prosody->log()), before + 1, WAIT_MS);
        // The phone's request clears the room's history too.
        before = clearHistoryRequests(prosody->log());
        fromPhone("{\"clearScreen\": true}", &VBluetoothController::clearScreen);
        QTRY_COMPARE_WITH_TIMEOUT(clearHistoryRequests(prosody->log()), before + 1, WAIT_MS);
    }

    // Off and on again: the client stops and starts; the history is not cleared a second time.
    void chatSwitchedOffAndOn()
    {
        QSignalSpy enabled(controller.get(), &VPelmora::onlineChatEnabledChanged);
        const auto chat = &VBluetoothController::newEnableOnlineChat;
        fromPhone("{\"enableOnlineChat\": true}", chat);
        QCOMPARE(enabled.count(), 0);
        const int cleared = clearHistoryRequests(prosody->log());
        fromPhone("{\"enableOnlineChat\": false}", chat);
        QVERIFY(!controller->onlineChatEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Unavailable, QString()) ||
                                     (!guest->presencesOf(DEVICE).isEmpty() &&
                                      guest->presencesOf(DEVICE).last().type == gloox::Presence::Unavailable),
                                 WAIT_MS);
        fromPhone("{\"enableOnlineChat\": true}", chat);
        QCOMPARE(enabled.count(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        controller->addKeyboardInput(QStringLiteral("снова здесь"));
        QTRY_VERIFY_WITH_TIMEOUT(!guest->bodiesFrom(DEVICE).isEmpty() &&
                                     guest->bodiesFrom(DEVICE).last() == QStringLiteral("+снова здесь"),
                                 WAIT_MS);
        QCOMPARE(clearHistoryRequests(prosody->log()), cleared);
    }
};

int main(int argc, char *argv[])
{
    return runControllerSuite<TstPelmoraChat>(argc, argv, SoundServer::None);
}
#include "tst_pelmora_chat.moc"
