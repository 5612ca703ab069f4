// The phone bridge client with a real QNetworkAccessManager against an HTTP server on 127.0.0.1.
#include "v_bluetooth_controller.h"

#include "closed_port.h"
#include "fake_http_server.h"
#include "log_capture.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

constexpr int WAIT_MS = 10000;
const QByteArray SETTINGS = "/settings";
const QString SETTINGS_PATH = QStringLiteral("/settings");
// The first poll of a controller made with the controller's defaults.
const QByteArray DEFAULT_BODY =
    "pushToRecognize=0&usingMicrophoneArray=1&fontsScale=1&bluetoothConnected=0"
    "&brailleDisplayConnected=0&useDemoMode=0&saveSound=0&enableOnlineChat=0"
    "&enableOnlineChatComments=0&enableSignsLanguage=1&enableTranslation=1"
    "&translationLanguageCode=en&recognitionLanguageCode=ru-RU";
const QRegularExpression FAILED_POLL(
    QStringLiteral("^\"\\[VBluetoothController\\]\" Failed to get settings from BLE server: \"(.+)\"$"));

using Operation = std::function<void(VBluetoothController &)>;

struct Arguments
{
    bool pushToRecognize = false;
    bool usingMicrophoneArray = true;
    bool useDemoMode = false;
    bool saveSound = false;
    bool enableOnlineChat = false;
    bool enableOnlineChatComments = false;
    bool enableSignsLanguage = true;
    bool enableTranslation = true;
    QString translationLanguageCode = QStringLiteral("en");
    QString recognitionLanguageCode = QStringLiteral("ru-RU");
};

// Every reply that the manager makes, by path, to see each one go.
class RecordingNetworkManager : public QNetworkAccessManager
{
public:
    // Nothing may go through a proxy named by the environment.
    RecordingNetworkManager() { setProxy(QNetworkProxy::NoProxy); }

    int made(const QString &path) const
    {
        return int(std::count_if(replies.cbegin(), replies.cend(),
                                 [&path](const auto &reply) { return reply.first == path; }));
    }
    int alive() const { return int(findChildren<QNetworkReply *>().size()); }
    // The most replies alive at once, counted as each new one is made.
    int peak() const { return mostAlive; }

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override
    {
        QNetworkReply *const reply = QNetworkAccessManager::createRequest(operation, request, outgoingData);
        replies.append({request.url().path(), reply});
        mostAlive = std::max(mostAlive, alive());
        return reply;
    }

private:
    QList<QPair<QString, QPointer<QNetworkReply>>> replies;
    int mostAlive = 0;
};

QString describe(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString describe(double value)
{
    return QString::number(value);
}

QString describe(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString describe(const QStringList &texts)
{
    QStringList quoted;
    for (const QString &text : texts)
        quoted << describe(text);
    return QLatin1Char('[') + quoted.join(QLatin1Char(',')) + QLatin1Char(']');
}

// All signals of one controller in one list, in the order they come, as name(arguments).
class SignalRecorder : public QObject
{
public:
    explicit SignalRecorder(VBluetoothController &controller) : controller(controller)
    {
        watch(&VBluetoothController::newPushToRecognize, "newPushToRecognize");
        watch(&VBluetoothController::newActiveMicrophone, "newActiveMicrophone");
        watch(&VBluetoothController::newFontsScale, "newFontsScale");
        watch(&VBluetoothController::newBluetoothConnectionStatus, "newBluetoothConnectionStatus");
        watch(&VBluetoothController::newBrailleDisplayConnectionStatus, "newBrailleDisplayConnectionStatus");
        watch(&VBluetoothController::newUserTexts, "newUserTexts");
        watch(&VBluetoothController::newUserName, "newUserName");
        watch(&VBluetoothController::currentBrailleInputTextChanged, "currentBrailleInputTextChanged");
        watch(&VBluetoothController::newUseDemoMode, "newUseDemoMode");
        watch(&VBluetoothController::newSaveSound, "newSaveSound");
        watch(&VBluetoothController::clearScreen, "clearScreen");
        watch(&VBluetoothController::newEnableOnlineChat, "newEnableOnlineChat");
        watch(&VBluetoothController::newEnableOnlineChatComments, "newEnableOnlineChatComments");
        watch(&VBluetoothController::newEnableSignsLanguage, "newEnableSignsLanguage");
        watch(&VBluetoothController::newEnableTranslation, "newEnableTranslation");
        watch(&VBluetoothController::newTranslationLanguageCode, "newTranslationLanguageCode");
        watch(&VBluetoothController::newRecognitionLanguageCode, "newRecognitionLanguageCode");
    }

    QStringList events;

private:
    template <typename... Args>
    void watch(void (VBluetoothController::*signal)(Args...), const char *name)
    {
        connect(&controller, signal, this, [this, name](Args... arguments) {
            const QStringList described{describe(arguments)...};
            events << QString::fromLatin1(name) + QLatin1Char('(') + described.join(QLatin1Char(','))
                          + QLatin1Char(')');
        });
    }

    VBluetoothController &controller;
};

} // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(Arguments)

class TstBluetoothController : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakeHttpServer> bridge;
    std::unique_ptr<RecordingNetworkManager> manager;
    std::unique_ptr<VBluetoothController> controller;
    std::unique_ptr<SignalRecorder> recorder;

    void start(quint16 port, const Arguments &arguments = Arguments())
    {
        controller = std::make_unique<VBluetoothController>(
            manager.get(), port, arguments.pushToRecognize, arguments.usingMicrophoneArray,
            arguments.useDemoMode, arguments.saveSound, arguments.enableOnlineChat,
            arguments.enableOnlineChatComments, arguments.enableSignsLanguage,
            arguments.enableTranslation, arguments.translationLanguageCode,
            arguments.recognitionLanguageCode);
        recorder = std::make_unique<SignalRecorder>(*controller);
    }

    // What the one-second timer does, without waiting for it.
    void poll() { QVERIFY(QMetaObject::invokeMethod(controller.get(), "requestNewSettings")); }

    // Every one-shot answer given and every reply made so far handled and released.
    void settle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(bridge->queuedResponses(SETTINGS) == 0 && manager->alive() == 0, WAIT_MS);
    }

    QList<QByteArray> settingsBodies() const
    {
        QList<QByteArray> bodies;
        for (const HttpRequest &request : bridge->requestsTo(SETTINGS))
            bodies << request.body;
        return bodies;
    }

private Q_SLOTS:
    void init()
    {
        bridge = std::make_unique<FakeHttpServer>();
        QVERIFY(bridge->listen());
        manager = std::make_unique<RecordingNetworkManager>();
    }

    void cleanup()
    {
        recorder.reset();
        controller.reset();
        manager.reset();
        bridge.reset();
    }

    void pollsOnceASecondFromStart()
    {
        start(bridge->port());
        QCOMPARE(manager->made(SETTINGS_PATH), 0); // the first poll waits for the timer
        QVERIFY(bridge->waitForRequests(SETTINGS, 2, WAIT_MS));

        const HttpRequest first = bridge->requestsTo(SETTINGS).first();
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.headers.value("content-type"), QByteArray("text/plain"));
        QCOMPARE(first.body, DEFAULT_BODY);
        QCOMPARE(first.headers.value("content-length"), QByteArray::number(DEFAULT_BODY.size()));
        QCOMPARE(bridge->requestsTo(SETTINGS).at(1).body, DEFAULT_BODY);
        QCOMPARE(bridge->requests().size(), bridge->countTo(SETTINGS));
        QCOMPARE(recorder->events, QStringList());
    }

    void pollBody_data();

    void pollBody()
    {
        QFETCH(Arguments, arguments);
        QFETCH(Operation, before);
        QFETCH(QByteArray, body);

        start(bridge->port(), arguments);
        before(*controller);
        poll();
        QVERIFY(bridge->waitForRequests(SETTINGS, 1, WAIT_MS));
        QCOMPARE(bridge->requestsTo(SETTINGS).first().body, body);
    }

    void settingsReply_data();

    void settingsReply()
    {
        QFETCH(QList<QByteArray>, replies);
        QFETCH(QStringList, events);

        // Polls beyond the row's, from the timer, get an answer that reports nothing.
        bridge->setResponse(SETTINGS, 200, "{}");
        for (const QByteArray &reply : replies)
            bridge->enqueueResponse(SETTINGS, 200, reply);
        start(bridge->port());
        for (int i = 0; i < replies.size(); ++i)
            poll();
        settle();
        QCOMPARE(recorder->events, events);
    }

    void replyGoesIntoLaterPolls()
    {
        LogCapture log;
        bridge->setResponse(SETTINGS, 200, "{}");
        bridge->enqueueResponse(SETTINGS, 200,
                                "{\"fontsScale\": 1.5, \"bluetoothConnected\": true, \"translationLanguageCode\":"
                                " \"de\", \"currentBrailleInput\": \"x\", \"userTexts\": [\"t\"]}");
        start(bridge->port());
        poll();
        settle();
        QCOMPARE(recorder->events,
                 QStringList({"newFontsScale(1.5)", "newBluetoothConnectionStatus(true)",
                              "newTranslationLanguageCode(\"de\")", "newUserTexts([\"t\"])",
                              "currentBrailleInputTextChanged(\"x\")"}));

        // Nothing posted before the reply was handled is still on its way.
        bridge->clearRequests();
        poll();
        QVERIFY(bridge->waitForRequests(SETTINGS, 1, WAIT_MS));
        QCOMPARE(bridge->requestsTo(SETTINGS).first().body,
                 QByteArray(DEFAULT_BODY)
                     .replace("fontsScale=1", "fontsScale=1.5")
                     .replace("bluetoothConnected=0", "bluetoothConnected=1")
                     .replace("translationLanguageCode=en", "translationLanguageCode=de"));
        QCOMPARE(log.messages(QtCriticalMsg), QStringList());
    }

    void requests_data();

    void requests()
    {
        QFETCH(Operation, operation);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);

        start(bridge->port());
        operation(*controller);
        QVERIFY(bridge->waitForRequests(path, 1, WAIT_MS));
        settle();

        const QList<HttpRequest> sent = bridge->requestsTo(path);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().method, QByteArray("POST"));
        QCOMPARE(sent.first().headers.value("content-type"), contentType);
        QCOMPARE(sent.first().body, body);
        QCOMPARE(bridge->requests().size() - bridge->countTo(SETTINGS), 1);
    }

    // Whatever the name, the bridge reads back exactly that name from the one item.
    void userNameEncoding_data()
    {
        QTest::addColumn<QString>("name");

        QTest::newRow("blank and ampersand") << QStringLiteral("Анна & Ян");
        QTest::newRow("equals sign") << QStringLiteral("a=b");
        QTest::newRow("percent and hex digits") << QStringLiteral("100%41");
        QTest::newRow("plus") << QStringLiteral("Ян+Анна");
        QTest::newRow("URL delimiters") << QStringLiteral("[a]#b?c/d;e");
        QTest::newRow("control characters") << QStringLiteral("a\tb\nc");
        QTest::newRow("emoji") << QStringLiteral("Ян 🙂");
        QTest::newRow("empty") << QString();
    }

    void userNameEncoding()
    {
        QFETCH(QString, name);

        start(bridge->port());
        controller->setCurrentUserName(name);
        QVERIFY(bridge->waitForRequests("/userName", 1, WAIT_MS));

        const QByteArray body = bridge->requestsTo("/userName").first().body;
        static const QRegularExpression querySafe(QStringLiteral("^username=[A-Za-z0-9\\-._~!$'()*+,;:@/?%]*$"));
        QVERIFY2(querySafe.match(QString::fromLatin1(body)).hasMatch(), body.constData());
        const QUrlQuery query(QString::fromUtf8(body));
        QCOMPARE(query.queryItems().size(), 1);
        QCOMPARE(query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded), name);
    }

    void failedPolls_data()
    {
        QTest::addColumn<int>("status"); // 0: nothing listens
        QTest::addColumn<QString>("error");

        QTest::newRow("bridge down") << 0 << QStringLiteral("Connection refused");
        QTest::newRow("server error") << 500 << QStringLiteral("Internal Server Error");
        QTest::newRow("not found") << 404 << QStringLiteral("Not Found");
    }

    void failedPolls()
    {
        QFETCH(int, status);
        QFETCH(QString, error);

        const ClosedPort closed;
        QVERIFY(closed.isValid());
        LogCapture log;
        bridge->setResponse(SETTINGS, status, "{\"fontsScale\": 2, \"clearScreen\": true}");
        start(status == 0 ? closed.port() : bridge->port());
        // Failed state reports go unreported.
        controller->setRecognizing(true);
        controller->publishText("Добрый день");
        poll();
        poll();
        settle();

        const QStringList critical = log.messages(QtCriticalMsg);
        QCOMPARE(critical.size(), manager->made(SETTINGS_PATH));
        for (const QString &line : critical) {
            const QRegularExpressionMatch match = FAILED_POLL.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            QVERIFY2(match.captured(1).contains(error), qPrintable(line));
        }
        QCOMPARE(log.messages().size(), critical.size());
        QCOMPARE(recorder->events, QStringList());
        for (const QByteArray &body : settingsBodies())
            QCOMPARE(body, DEFAULT_BODY);
    }

    // A bridge that takes requests and never answers: each request ends after its time-out, so
    // that they do not pile up, and the next answer is handled as usual.
    void hangingBridge()
    {
        constexpr int HUNG_POLLS = 7;
        constexpr int MOST_ALIVE = 5; // 2-s time-out, 1-s polls: three, plus slack for a loaded machine

        LogCapture log;
        bridge->setHanging(true);
        start(bridge->port());
        controller->publishText("Добрый день");
        // Without a time-out the seventh would never leave: six connections per host, all held.
        QVERIFY(bridge->waitForRequests(SETTINGS, HUNG_POLLS, 3 * HUNG_POLLS * 1000));
        // Each of those polls ends without an answer.
        QTRY_VERIFY_WITH_TIMEOUT(log.messages(QtCriticalMsg).size() >= HUNG_POLLS, WAIT_MS);
        QVERIFY2(manager->peak() <= MOST_ALIVE, qPrintable(QString::number(manager->peak())));
        for (const QString &line : log.messages(QtCriticalMsg))
            QVERIFY2(FAILED_POLL.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(recorder->events, QStringList());

        bridge->setResponse(SETTINGS, 200, "{\"fontsScale\": 2.5}");
        bridge->setHanging(false);
        QTRY_VERIFY_WITH_TIMEOUT(recorder->events.contains(QStringLiteral("newFontsScale(2.5)")), WAIT_MS);
        settle();
        QVERIFY2(manager->peak() <= MOST_ALIVE, qPrintable(QString::number(manager->peak())));
        for (const QString &event : recorder->events)
            QCOMPARE(event, QStringLiteral("newFontsScale(2.5)"));
    }

    // A bridge that answers with more than any reply of its holds: the poll is cut off as a
    // failed one, the state report's answer is dropped, and the next answer is handled as usual.
    void oversizedReplies()
    {
        LogCapture log;
        const QByteArray huge(1024 * 1024, 'a');
        bridge->enqueueResponse(SETTINGS, 200, "{\"fontsScale\": 2, \"padding\": \"" + huge + "\"}");
        bridge->setResponse("/text", 200, huge);
        bridge->setResponse(SETTINGS, 200, "{\"fontsScale\": 2.5}");
        start(bridge->port());
        controller->publishText("Добрый день");
        QTRY_VERIFY_WITH_TIMEOUT(recorder->events.contains(QStringLiteral("newFontsScale(2.5)")), WAIT_MS);
        QVERIFY(bridge->waitForRequests("/text", 1, WAIT_MS));
        settle();
        const QStringList critical = log.messages(QtCriticalMsg);
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical.first().endsWith(QStringLiteral("\"reply longer than 65536 bytes\"")), qPrintable(critical.first()));
        QVERIFY(!recorder->events.contains(QStringLiteral("newFontsScale(2)")));
        QCOMPARE(log.messages().size(), 1);
    }

    void repliesReleased_data()
    {
        QTest::addColumn<int>("status"); // for everything but the polls

        QTest::newRow("answered") << 200;
        QTest::newRow("refused by the bridge") << 503;
    }

    void repliesReleased()
    {
        QFETCH(int, status);

        LogCapture log;
        const QList<QByteArray> paths{"/text", "/clear_texts", "/remove_last", "/microphone", "/fonts",
                                      "/userName", "/pushToRecognize", "/powerLevel", "/jackConnected",
                                      "/recognizing"};
        for (const QByteArray &path : paths)
            bridge->setResponse(path, status, "{}");
        bridge->setResponse(SETTINGS, 200, "{\"fontsScale\": 1.5}");
        start(bridge->port());
        controller->publishText("a");
        controller->clearVisibleTexts();
        controller->removeLastPhrase();
        controller->activeMicrophoneChanged(false);
        controller->fontsScaleChanged(2);
        controller->setCurrentUserName(QStringLiteral("Ян"));
        controller->pushToRecognizeChanged(true);
        controller->powerLevelChanged(50);
        controller->setJackConnected(true);
        controller->setRecognizing(true);
        poll();
        poll();
        for (const QByteArray &path : paths)
            QVERIFY(bridge->waitForRequests(path, 1, WAIT_MS));
        QVERIFY(bridge->waitForRequests(SETTINGS, 2, WAIT_MS));
        settle();
        QCOMPARE(manager->made(QStringLiteral("/settings")), recorder->events.size());
        QCOMPARE(log.messages(), QStringList());
    }
};

// The tables live out of the class: Qt 5's moc cannot read raw string literals.
void TstBluetoothController::pollBody_data()
{
    QTest::addColumn<Arguments>("arguments");
    QTest::addColumn<Operation>("before");
    QTest::addColumn<QByteArray>("body");

    const Operation nothing = [](VBluetoothController &) {};
    // Three patterns in which any two of the eight flags differ at least once.
    Arguments odd;
    odd.usingMicrophoneArray = odd.saveSound = odd.enableOnlineChatComments = odd.enableTranslation = true;
    odd.enableSignsLanguage = false;
    odd.translationLanguageCode = QStringLiteral("t1");
    odd.recognitionLanguageCode = QStringLiteral("r1");
    QTest::newRow("arguments 01010101") << odd << nothing
        << QByteArray("pushToRecognize=0&usingMicrophoneArray=1&fontsScale=1&bluetoothConnected=0"
                      "&brailleDisplayConnected=0&useDemoMode=0&saveSound=1&enableOnlineChat=0"
                      "&enableOnlineChatComments=1&enableSignsLanguage=0&enableTranslation=1"
                      "&translationLanguageCode=t1&recognitionLanguageCode=r1");
    Arguments pairs;
    pairs.usingMicrophoneArray = pairs.enableOnlineChat = pairs.enableOnlineChatComments = false;
    pairs.useDemoMode = pairs.saveSound = pairs.enableSignsLanguage = pairs.enableTranslation = true;
    pairs.translationLanguageCode = QStringLiteral("t2");
    pairs.recognitionLanguageCode = QStringLiteral("r2");
    QTest::newRow("arguments 00110011") << pairs << nothing
        << QByteArray("pushToRecognize=0&usingMicrophoneArray=0&fontsScale=1&bluetoothConnected=0"
                      "&brailleDisplayConnected=0&useDemoMode=1&saveSound=1&enableOnlineChat=0"
                      "&enableOnlineChatComments=0&enableSignsLanguage=1&enableTranslation=1"
                      "&translationLanguageCode=t2&recognitionLanguageCode=r2");
    Arguments halves;
    halves.usingMicrophoneArray = false;
    halves.enableOnlineChat = halves.enableOnlineChatComments = true;
    halves.translationLanguageCode = QStringLiteral("a&b=c d");
    halves.recognitionLanguageCode = QString();
    QTest::newRow("arguments 00001111") << halves << nothing
        << QByteArray("pushToRecognize=0&usingMicrophoneArray=0&fontsScale=1&bluetoothConnected=0"
                      "&brailleDisplayConnected=0&useDemoMode=0&saveSound=0&enableOnlineChat=1"
                      "&enableOnlineChatComments=1&enableSignsLanguage=1&enableTranslation=1"
                      "&translationLanguageCode=a%26b%3Dc%20d&recognitionLanguageCode=");

    Arguments pushing;
    pushing.pushToRecognize = true; // the controller passes false, but the argument is honoured
    QTest::newRow("push to recognize argument")
        << pushing << nothing << QByteArray(DEFAULT_BODY).replace("pushToRecognize=0", "pushToRecognize=1");

    // operations that keep what they send
    QTest::newRow("microphone array off")
        << Arguments() << Operation([](VBluetoothController &c) { c.activeMicrophoneChanged(false); })
        << QByteArray(DEFAULT_BODY).replace("usingMicrophoneArray=1", "usingMicrophoneArray=0");
    QTest::newRow("font scale")
        << Arguments() << Operation([](VBluetoothController &c) { c.fontsScaleChanged(1234567); })
        << QByteArray(DEFAULT_BODY).replace("fontsScale=1", "fontsScale=1.23457e+06");
    QTest::newRow("push to recognize")
        << Arguments() << Operation([](VBluetoothController &c) { c.pushToRecognizeChanged(true); })
        << QByteArray(DEFAULT_BODY).replace("pushToRecognize=0", "pushToRecognize=1");
    QTest::newRow("state reports keep nothing")
        << Arguments() << Operation([](VBluetoothController &c) {
               c.setJackConnected(true);
               c.setRecognizing(true);
               c.setCurrentUserName(QStringLiteral("Ян"));
               c.powerLevelChanged(40);
               c.publishText("fontsScale");
               c.clearVisibleTexts();
               c.removeLastPhrase();
           })
        << DEFAULT_BODY;
}

void TstBluetoothController::settingsReply_data()
{
    QTest::addColumn<QList<QByteArray>>("replies"); // one poll each
    QTest::addColumn<QStringList>("events");

    // the thirteen settings
    QTest::newRow("font scale alone") << QList<QByteArray>{R"({"fontsScale": 1.5})"}
                                      << QStringList{"newFontsScale(1.5)"};
    QTest::newRow("font scale null") << QList<QByteArray>{R"({"fontsScale": null})"}
                                     << QStringList{"newFontsScale(0)"};
    QTest::newRow("font scale as text") << QList<QByteArray>{R"({"fontsScale": "1.5"})"}
                                        << QStringList{"newFontsScale(0)"};
    QTest::newRow("all thirteen, in processing order")
        << QList<QByteArray>{R"({"recognitionLanguageCode": "de-DE", "translationLanguageCode": "fr",
                                 "enableTranslation": false, "enableSignsLanguage": false,
                                 "enableOnlineChatComments": true, "enableOnlineChat": true,
                                 "saveSound": true, "useDemoMode": true, "brailleDisplayConnected": true,
                                 "bluetoothConnected": true, "fontsScale": 0.75,
                                 "usingMicrophoneArray": false, "pushToRecognize": true})"}
        << QStringList{"newPushToRecognize(true)", "newActiveMicrophone(false)", "newFontsScale(0.75)",
                       "newBluetoothConnectionStatus(true)", "newBrailleDisplayConnectionStatus(true)",
                       "newUseDemoMode(true)", "newSaveSound(true)", "newEnableOnlineChat(true)",
                       "newEnableOnlineChatComments(true)", "newEnableSignsLanguage(false)",
                       "newEnableTranslation(false)", R"(newTranslationLanguageCode("fr"))",
                       R"(newRecognitionLanguageCode("de-DE"))"};
    QTest::newRow("unchanged values reported too")
        << QList<QByteArray>{R"({"usingMicrophoneArray": true, "translationLanguageCode": "en"})"}
        << QStringList{"newActiveMicrophone(true)", R"(newTranslationLanguageCode("en"))"};
    QTest::newRow("non-bool for bool")
        << QList<QByteArray>{R"({"pushToRecognize": 1, "usingMicrophoneArray": "true", "useDemoMode": null,
                                 "saveSound": {}})"}
        << QStringList{"newPushToRecognize(false)", "newActiveMicrophone(false)", "newUseDemoMode(false)",
                       "newSaveSound(false)"};
    QTest::newRow("non-string for string")
        << QList<QByteArray>{R"({"translationLanguageCode": 5, "recognitionLanguageCode": null})"}
        << QStringList{R"(newTranslationLanguageCode(""))", R"(newRecognitionLanguageCode(""))"};
    QTest::newRow("unknown keys") << QList<QByteArray>{R"({"volume": 3, "PushToRecognize": true})"}
                                  << QStringList{};
    QTest::newRow("empty object") << QList<QByteArray>{"{}"} << QStringList{};

    // user texts
    QTest::newRow("names and a text") << QList<QByteArray>{R"({"userTexts": ["//A", "///B", "C"]})"}
                                      << QStringList{R"(newUserName("A",false))", R"(newUserName("B",true))",
                                                     R"(newUserTexts(["C"]))"};
    QTest::newRow("names before the texts") << QList<QByteArray>{R"({"userTexts": ["x", "//N", "y"]})"}
                                            << QStringList{R"(newUserName("N",false))",
                                                           R"(newUserTexts(["x","y"]))"};
    QTest::newRow("two slashes alone") << QList<QByteArray>{R"({"userTexts": ["//"]})"}
                                       << QStringList{R"(newUserName("",false))"};
    QTest::newRow("three slashes alone") << QList<QByteArray>{R"({"userTexts": ["///"]})"}
                                         << QStringList{R"(newUserName("",true))"};
    QTest::newRow("four slashes") << QList<QByteArray>{R"({"userTexts": ["////x"]})"}
                                  << QStringList{R"(newUserName("/x",true))"};
    QTest::newRow("one slash is a text") << QList<QByteArray>{R"({"userTexts": ["/x"]})"}
                                         << QStringList{R"(newUserTexts(["/x"]))"};
    QTest::newRow("Cyrillic saved name") << QList<QByteArray>{R"({"userTexts": ["///Анна"]})"}
                                         << QStringList{R"(newUserName("Анна",true))"};
    QTest::newRow("empty array") << QList<QByteArray>{R"({"userTexts": []})"} << QStringList{};
    QTest::newRow("empty text") << QList<QByteArray>{R"({"userTexts": [""]})"}
                                << QStringList{R"(newUserTexts([""]))"};
    QTest::newRow("non-string elements") << QList<QByteArray>{R"({"userTexts": ["a", 5, null, "b"]})"}
                                         << QStringList{R"(newUserTexts(["a","","","b"]))"};
    QTest::newRow("not an array") << QList<QByteArray>{R"({"userTexts": "//A"})"} << QStringList{};

    // braille input
    QTest::newRow("braille input new") << QList<QByteArray>{R"({"currentBrailleInput": "⠁⠃"})"}
                                       << QStringList{R"(currentBrailleInputTextChanged("⠁⠃"))"};
    QTest::newRow("braille input as stored") << QList<QByteArray>{R"({"currentBrailleInput": ""})"}
                                             << QStringList{};
    QTest::newRow("braille input null") << QList<QByteArray>{R"({"currentBrailleInput": null})"}
                                        << QStringList{};
    QTest::newRow("braille input twice")
        << QList<QByteArray>{R"({"currentBrailleInput": "abc"})", R"({"currentBrailleInput": "abc"})"}
        << QStringList{R"(currentBrailleInputTextChanged("abc"))"};

    // clearing the screen
    QTest::newRow("clear screen") << QList<QByteArray>{R"({"clearScreen": true})"}
                                  << QStringList{"clearScreen()"};
    QTest::newRow("clear screen false") << QList<QByteArray>{R"({"clearScreen": false})"} << QStringList{};
    QTest::newRow("clear screen as text") << QList<QByteArray>{R"({"clearScreen": "yes"})"}
                                          << QStringList{};
    QTest::newRow("clear screen as number") << QList<QByteArray>{R"({"clearScreen": 1})"} << QStringList{};

    // one reply of every kind, and replies again
    QTest::newRow("processing order")
        << QList<QByteArray>{R"({"clearScreen": true, "currentBrailleInput": "b", "userTexts": ["t", "//U"],
                                 "recognitionLanguageCode": "de", "pushToRecognize": true})"}
        << QStringList{"newPushToRecognize(true)", R"(newRecognitionLanguageCode("de"))",
                       R"(newUserName("U",false))", R"(newUserTexts(["t"]))",
                       R"(currentBrailleInputTextChanged("b"))", "clearScreen()"};
    QTest::newRow("same reply twice")
        << QList<QByteArray>{R"({"fontsScale": 1.5, "clearScreen": true})",
                             R"({"fontsScale": 1.5, "clearScreen": true})"}
        << QStringList{"newFontsScale(1.5)", "clearScreen()", "newFontsScale(1.5)", "clearScreen()"};

    // not a settings object
    QTest::newRow("not JSON") << QList<QByteArray>{"fontsScale=1.5"} << QStringList{};
    QTest::newRow("cut short") << QList<QByteArray>{R"({"fontsScale": 1.5)"} << QStringList{};
    QTest::newRow("array") << QList<QByteArray>{R"([{"fontsScale": 1.5}])"} << QStringList{};
    QTest::newRow("JSON text") << QList<QByteArray>{R"("fontsScale")"} << QStringList{};
    QTest::newRow("empty body") << QList<QByteArray>{""} << QStringList{};
}

void TstBluetoothController::requests_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("typed phrase")
        << Operation([](VBluetoothController &c) { c.publishText("+Добрый день"); }) << QByteArray("/text")
        << QByteArray("application/json")
        << QByteArray("{\n    \"chat\": {\n        \"phrase\": \"+Добрый день\"\n    }\n}\n");
    QTest::newRow("phrase with quotes")
        << Operation([](VBluetoothController &c) { c.publishText("say \"hi\"\\\n"); }) << QByteArray("/text")
        << QByteArray("application/json")
        << QByteArray("{\n    \"chat\": {\n        \"phrase\": \"say \\\"hi\\\"\\\\\\n\"\n    }\n}\n");
    QTest::newRow("clear texts") << Operation([](VBluetoothController &c) { c.clearVisibleTexts(); })
                                 << QByteArray("/clear_texts") << QByteArray("text/plain") << QByteArray();
    QTest::newRow("remove last") << Operation([](VBluetoothController &c) { c.removeLastPhrase(); })
                                 << QByteArray("/remove_last") << QByteArray("text/plain") << QByteArray();
    QTest::newRow("microphone array off")
        << Operation([](VBluetoothController &c) { c.activeMicrophoneChanged(false); })
        << QByteArray("/microphone") << QByteArray("text/plain") << QByteArray("usingMicrophoneArray=0");
    QTest::newRow("microphone array on")
        << Operation([](VBluetoothController &c) { c.activeMicrophoneChanged(true); })
        << QByteArray("/microphone") << QByteArray("text/plain") << QByteArray("usingMicrophoneArray=1");
    QTest::newRow("font scale large") << Operation([](VBluetoothController &c) { c.fontsScaleChanged(1234567); })
                                      << QByteArray("/fonts") << QByteArray("text/plain")
                                      << QByteArray("newScale=1.23457e+06");
    QTest::newRow("font scale 1") << Operation([](VBluetoothController &c) { c.fontsScaleChanged(1); })
                                  << QByteArray("/fonts") << QByteArray("text/plain")
                                  << QByteArray("newScale=1");
    QTest::newRow("font scale 1.25") << Operation([](VBluetoothController &c) { c.fontsScaleChanged(1.25); })
                                     << QByteArray("/fonts") << QByteArray("text/plain")
                                     << QByteArray("newScale=1.25");
    QTest::newRow("font scale 0.1") << Operation([](VBluetoothController &c) { c.fontsScaleChanged(0.1); })
                                    << QByteArray("/fonts") << QByteArray("text/plain")
                                    << QByteArray("newScale=0.1");
    QTest::newRow("push to recognize")
        << Operation([](VBluetoothController &c) { c.pushToRecognizeChanged(true); })
        << QByteArray("/pushToRecognize") << QByteArray("text/plain") << QByteArray("pushToRecognize=1");
    QTest::newRow("jack connected") << Operation([](VBluetoothController &c) { c.setJackConnected(true); })
                                    << QByteArray("/jackConnected") << QByteArray("text/plain")
                                    << QByteArray("jackConnected=1");
    QTest::newRow("jack disconnected") << Operation([](VBluetoothController &c) { c.setJackConnected(false); })
                                       << QByteArray("/jackConnected") << QByteArray("text/plain")
                                       << QByteArray("jackConnected=0");
    QTest::newRow("user name with blank and ampersand")
        << Operation([](VBluetoothController &c) { c.setCurrentUserName(QStringLiteral("Анна & Ян")); })
        << QByteArray("/userName") << QByteArray("text/plain")
        << QByteArray("username=%D0%90%D0%BD%D0%BD%D0%B0%20%26%20%D0%AF%D0%BD");
    QTest::newRow("user name with equals sign")
        << Operation([](VBluetoothController &c) { c.setCurrentUserName(QStringLiteral("a=b")); })
        << QByteArray("/userName") << QByteArray("text/plain") << QByteArray("username=a%3Db");
    QTest::newRow("recognizing") << Operation([](VBluetoothController &c) { c.setRecognizing(true); })
                                 << QByteArray("/recognizing") << QByteArray("text/plain")
                                 << QByteArray("recognizing=1");
    QTest::newRow("power level full") << Operation([](VBluetoothController &c) { c.powerLevelChanged(255); })
                                      << QByteArray("/powerLevel") << QByteArray("text/plain")
                                      << QByteArray("powerLevel=255");
    QTest::newRow("power level empty") << Operation([](VBluetoothController &c) { c.powerLevelChanged(0); })
                                       << QByteArray("/powerLevel") << QByteArray("text/plain")
                                       << QByteArray("powerLevel=0");
}

QTEST_GUILESS_MAIN(TstBluetoothController)
#include "tst_bluetooth_controller.moc"
