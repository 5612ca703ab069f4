// The controller's chat glue against a real Prosody: what the device shows reaches its room,
// guests' texts reach the screen, the presence carries the device's state.
#include "private_devices.h"
#include "fake_http_server.h"
#include "prosody_server.h"
#include "room_guest.h"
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

    QString status(bool recording, bool comments) const
    {
        return QStringLiteral("<?xml version=\"1.0\"?><hardware wifi=\"%1\" ble=\"false\" recording=\"%2\" usingArray=\"false\" "
                              "commentsEnabled=\"%3\" userName=\"\"/>\n")
            .arg(flag(!controller->isEthernetConnected()), flag(recording),
                 flag(comments));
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
    }

    void publishedTextsReachTheRoom()
    {
        controller->addKeyboardInput(QStringLiteral("Добрый день"));
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "processRecognizedPhrase", Q_ARG(QString, QStringLiteral("привет мир ")),
                                          Q_ARG(bool, true)));
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "processUserTexts", Q_ARG(QStringList, QStringList{"с телефона"})));
        QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(DEVICE), (QStringList{"+Добрый день", "Привет мир.", "с телефона"}), WAIT_MS);
    }

    // Guests' texts reach the screen only while comments are enabled, and go back to no one.
    void guestTextsFollowTheComments()
    {
        QSignalSpy shown(controller.get(), &VPelmora::showUserTexts);
        guest->say(QStringLiteral("не видно"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(QStringLiteral("guest")).contains(QStringLiteral("не видно")), WAIT_MS);
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "enableOnlineChatComments", Q_ARG(bool, true)));
        QTRY_VERIFY_WITH_TIMEOUT(guestSeesStatus(status(true, true)), WAIT_MS);
        guest->say(QStringLiteral("+Да"));
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, WAIT_MS);
        QCOMPARE(shown.first().first().toStringList(), QStringList{"Да"});
        QVERIFY(bridge->waitForRequests("/text", 1));
        const int deviceMessages = guest->bodiesFrom(DEVICE).size();
        controller->addKeyboardInput(QStringLiteral("отметка"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(DEVICE).size() == deviceMessages + 1, WAIT_MS);
        QCOMPARE(guest->bodiesFrom(DEVICE).last(), QStringLiteral("+отметка"));
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "enableOnlineChatComments", Q_ARG(bool, false)));
    }

    // Free mode records all the time; push-to-recognize only while the microphone is open.
    void recordingInTheStatus()
    {
        controller->setRecordingAllowed(false);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "togglePushToRecognize"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(false, false)), WAIT_MS);
        controller->setRecordingAllowed(true);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "togglePushToRecognize"));
        // Speech heard: do not disturb, the same document.
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "onPhraseStarted"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::DND, status(true, false)), WAIT_MS);
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "onPhraseFinished"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
    }

    void removingAndClearing()
    {
        controller->addKeyboardInput(QStringLiteral("лишнее"));
        QTRY_VERIFY_WITH_TIMEOUT(!guest->messagesFrom(DEVICE).isEmpty() &&
                                     guest->messagesFrom(DEVICE).last().body == QStringLiteral("+лишнее"),
                                 WAIT_MS);
        const QString newestId = guest->messagesFrom(DEVICE).last().stanzaId;
        QVERIFY(!newestId.isEmpty());
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "onRemoveLastPhrase"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->messagesFrom(DEVICE).last().removeId == newestId, WAIT_MS);

        const int before = clearHistoryRequests(prosody->log());
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "clearScreen"));
        QTRY_COMPARE_WITH_TIMEOUT(clearHistoryRequests(prosody->log()), before + 1, WAIT_MS);
    }

    // Off and on again: the client stops and starts; the history is not cleared a second time.
    void chatSwitchedOffAndOn()
    {
        QSignalSpy enabled(controller.get(), &VPelmora::onlineChatEnabledChanged);
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "enableOnlineChat", Q_ARG(bool, true)));
        QCOMPARE(enabled.count(), 0);
        const int cleared = clearHistoryRequests(prosody->log());
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "enableOnlineChat", Q_ARG(bool, false)));
        QVERIFY(!controller->onlineChatEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Unavailable, QString()) ||
                                     (!guest->presencesOf(DEVICE).isEmpty() &&
                                      guest->presencesOf(DEVICE).last().type == gloox::Presence::Unavailable),
                                 WAIT_MS);
        QVERIFY(QMetaObject::invokeMethod(controller.get(), "enableOnlineChat", Q_ARG(bool, true)));
        QCOMPARE(enabled.count(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(DEVICE, gloox::Presence::Available, status(true, false)), WAIT_MS);
        controller->addKeyboardInput(QStringLiteral("снова здесь"));
        QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(DEVICE).last(), QStringLiteral("+снова здесь"), WAIT_MS);
        QCOMPARE(clearHistoryRequests(prosody->log()), cleared);
    }
};

int main(int argc, char *argv[])
{
    enterPrivateDevicesOrExit();
    static QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    static QTemporaryDir userHome;
    qputenv("HOME", userHome.path().toUtf8());
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + configHome.filePath(QStringLiteral("no-pulse"))).toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvaro"));
    QCoreApplication::setApplicationName(QStringLiteral("pelmora"));
    TstPelmoraChat test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pelmora_chat.moc"
