// The token login client against a real HTTP server on 127.0.0.1.
#include "v_signs_login_client.h"

#include "closed_port.h"
#include "fake_http_server.h"
#include "log_capture.h"

#include <QHash>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

constexpr int WAIT_MS = 10000;
// Far beyond the client's 10-s time-out, so that only a request without one fails here.
constexpr int TIME_OUT_WAIT_MS = 40000;

const QByteArray SIGN_IN_PATH = "/translator/login";
const QByteArray REFRESH_PATH = "/refresh";

// Every secret of these tests holds this mark: one search of the log finds them all.
const QString SECRET_MARK = QStringLiteral("s3cr3t");
const QString USERNAME = QStringLiteral("mirelo.7");
const QString PASSWORD = QStringLiteral("pa\"s3cr3t\\wörd");
const QString OLD_REFRESH_TOKEN = QStringLiteral("refresh-s3cr3t-old");
const QString ACCESS_TOKEN = QStringLiteral("access-s3cr3t-1");
const QString REFRESH_TOKEN = QStringLiteral("refresh-s3cr3t-1");

// moc cannot read raw strings inside the test class, and takes escapes in them for escapes
// anywhere: the texts live out here, those with backslashes written plain.
// The JSON writer's indented form: keys sorted, four blanks, UTF-8, a closing newline.
const QByteArray SIGN_IN_BODY = "{\n"
                                "    \"password\": \"pa\\\"s3cr3t\\\\wörd\",\n"
                                "    \"username\": \"mirelo.7\"\n"
                                "}\n";
const QByteArray REFRESH_BODY = R"({
    "token": "refresh-s3cr3t-old"
}
)";

QByteArray tokensBody(const QByteArray &accessExpires, const QByteArray &refreshExpires)
{
    return R"({"access_token": "access-s3cr3t-1", "refresh_token": "refresh-s3cr3t-1",
               "access_token_expires": )"
           + accessExpires + R"(, "refresh_token_expires": )" + refreshExpires + "}";
}

const QByteArray EXPIRY_AS_STRING = tokensBody(R"("3600")", "86400");
const QByteArray OTHER_MEMBERS = R"({"status": "ok"})";
const QByteArray MISSING_ACCESS_TOKEN = R"({"refresh_token": "refresh-s3cr3t-1",
    "access_token_expires": 3600, "refresh_token_expires": 86400})";
const QByteArray EMPTY_REFRESH_TOKEN = R"({"access_token": "access-s3cr3t-1", "refresh_token": "",
    "access_token_expires": 3600, "refresh_token_expires": 86400})";
const QByteArray NUMERIC_ACCESS_TOKEN = R"({"access_token": 12345, "refresh_token": "refresh-s3cr3t-1",
    "access_token_expires": 3600, "refresh_token_expires": 86400})";
const QByteArray EXTRA_MEMBERS = R"({"token_type": "bearer", "access_token": "access-s3cr3t-1",
    "refresh_token": "refresh-s3cr3t-1", "access_token_expires": 3600, "refresh_token_expires": 86400,
    "scope": ["sign"]})";
const QByteArray TOKENS_AS_ARRAY = R"([{"access_token": "access-s3cr3t-1", "refresh_token": "refresh-s3cr3t-1",
    "access_token_expires": 3600, "refresh_token_expires": 86400}])";

const QString PARSE_FAILURE_LINE = QStringLiteral(R"("[VSignsLoginClient]" Failed to parse token response.)");
const QString CANCELED_LINE = QStringLiteral(R"("[VSignsLoginClient]" Http request canceled.)");
const QString TIME_OUT_LINE =
    QStringLiteral(R"("[VSignsLoginClient]" Failed to get token:  "no answer within 10 s")");
const QString FAILURE_PREFIX = QStringLiteral(R"("[VSignsLoginClient]" Failed to get token:  ")");
const QString UNAUTHORIZED_PREFIX = QStringLiteral(R"(Wrong username/password:  ")");

QString wrongResponseLine(int accessExpires, int refreshExpires)
{
    return QStringLiteral(R"("[VSignsLoginClient]" Wrong token response:  accessTokenExpires =  %1)"
                          R"(  refreshTokenExpires =  %2)")
        .arg(accessExpires)
        .arg(refreshExpires);
}

enum class Operation { SignIn, Refresh };

void request(VSignsLoginClient &client, Operation operation)
{
    if (operation == Operation::SignIn)
        client.signInTranslator(USERNAME, PASSWORD);
    else
        client.refreshToken(OLD_REFRESH_TOKEN);
}

QByteArray pathOf(Operation operation)
{
    return operation == Operation::SignIn ? SIGN_IN_PATH : REFRESH_PATH;
}

// Answers every request with status 500 and the request's body, on one line, as reason phrase:
// a service that quotes what it was sent in its status line.
class EchoingServer
{
public:
    EchoingServer()
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] { accept(); });
    }

    bool listen() { return server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return server.serverPort(); }

private:
    void accept()
    {
        while (QTcpSocket *const socket = server.nextPendingConnection())
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
    }

    void answer(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers[socket];
        buffer += socket->readAll();
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QByteArray head = buffer.left(headEnd).toLower() + "\r\n";
        const int at = head.indexOf("content-length:");
        const int valueAt = at + int(qstrlen("content-length:"));
        const int length =
            at < 0 ? 0 : head.mid(valueAt, head.indexOf("\r\n", at) - valueAt).trimmed().toInt();
        if (buffer.size() < headEnd + 4 + length)
            return;
        const QByteArray reason = buffer.mid(headEnd + 4, length).simplified();
        socket->write("HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        buffers.remove(socket);
    }

    QHash<QTcpSocket *, QByteArray> buffers;
    QTcpServer server; // last: its sockets go first
};

} // namespace

class TstSignsLoginClient : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakeHttpServer> server;
    // Installed once QtTest has installed its own handler, which it passes messages on to.
    std::unique_ptr<LogCapture> capture;
    QStringList wholeLog; // of every test so far

    QString serverUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }

    // The client, and the two spies on what leaves it.
    struct Observed
    {
        std::unique_ptr<VSignsLoginClient> client;
        std::unique_ptr<QSignalSpy> tokens;
        std::unique_ptr<QSignalSpy> errors;
    };

    static Observed observe(const QString &baseUrl)
    {
        Observed observed;
        observed.client = std::make_unique<VSignsLoginClient>(baseUrl, nullptr);
        observed.tokens = std::make_unique<QSignalSpy>(observed.client.get(), &VSignsLoginClient::newTokens);
        observed.errors = std::make_unique<QSignalSpy>(observed.client.get(), &VSignsLoginClient::error);
        return observed;
    }

    // Until a signal has come and every reply has been released (the manager's children).
    static bool settled(const Observed &observed, int timeoutMs = WAIT_MS)
    {
        return QTest::qWaitFor([&] {
            return observed.tokens->count() + observed.errors->count() > 0
                   && observed.client->findChildren<QNetworkReply *>().isEmpty();
        }, timeoutMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        capture = std::make_unique<LogCapture>();
    }

    void init()
    {
        server = std::make_unique<FakeHttpServer>();
        QVERIFY(server->listen());
        capture->clear();
    }

    void cleanup()
    {
        server.reset();
        wholeLog += capture->messages();
    }

    void requests_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("baseSuffix");
        QTest::addColumn<QString>("urlTail"); // of the URL as the error text quotes it
        QTest::addColumn<QByteArray>("path"); // on the wire, where Qt folds a leading "//"
        QTest::addColumn<QByteArray>("body");

        const int signIn = int(Operation::SignIn);
        const int refresh = int(Operation::Refresh);
        QTest::newRow("sign-in") << signIn << "" << "/translator/login" << SIGN_IN_PATH << SIGN_IN_BODY;
        QTest::newRow("refresh") << refresh << "" << "/refresh" << REFRESH_PATH << REFRESH_BODY;
        // The base URL is taken as written: no slash is added or removed.
        QTest::newRow("sign-in, trailing slash") << signIn << "/" << "//translator/login" << SIGN_IN_PATH
                                                 << SIGN_IN_BODY;
        QTest::newRow("refresh, trailing slash") << refresh << "/" << "//refresh" << REFRESH_PATH << REFRESH_BODY;
        QTest::newRow("sign-in, base path") << signIn << "/sso" << "/sso/translator/login"
                                            << QByteArray("/sso/translator/login") << SIGN_IN_BODY;
        QTest::newRow("refresh, base path and slash") << refresh << "/sso/" << "/sso//refresh"
                                                      << QByteArray("/sso//refresh") << REFRESH_BODY;
        QTest::newRow("blank in the base, parsed leniently") << refresh << "/my sso" << "/my sso/refresh"
                                                             << QByteArray("/my%20sso/refresh") << REFRESH_BODY;
    }

    void requests()
    {
        QFETCH(int, operation);
        QFETCH(QString, baseSuffix);
        QFETCH(QString, urlTail);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);

        server->setResponse(path, 404, QByteArray());
        const Observed observed = observe(serverUrl() + baseSuffix);
        request(*observed.client, Operation(operation));
        QVERIFY(server->waitForRequests(path, 1));
        QVERIFY(settled(observed));

        QCOMPARE(server->requests().size(), 1);
        const HttpRequest sent = server->requests().first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.path, path);
        QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(sent.body, body);
        const QString quotedUrl = QStringLiteral("Error transferring %1%2 - ").arg(serverUrl(), urlTail);
        QCOMPARE(capture->countContaining(quotedUrl), 1);
    }

    void tokenResponse_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("accessSeconds");  // when accepted
        QTest::addColumn<int>("refreshSeconds"); // when accepted
        QTest::addColumn<QString>("warning");    // when not

        QTest::newRow("an hour and a day") << tokensBody("3600", "86400") << true << 3600 << 86400 << "";
        QTest::newRow("a day and an hour") << tokensBody("86400", "3600") << true << 86400 << 3600 << "";
        QTest::newRow("one second") << tokensBody("1", "1") << true << 1 << 1 << "";
        QTest::newRow("largest int") << tokensBody("2147483647", "60") << true << 2147483647 << 60 << "";
        QTest::newRow("integral, written with .0") << tokensBody("3600.0", "86400") << true << 3600 << 86400 << "";
        QTest::newRow("members of no interest") << EXTRA_MEMBERS << true << 3600 << 86400 << "";
        // values read leniently, then refused
        QTest::newRow("expiry as a string") << EXPIRY_AS_STRING << false << 0 << 0
                                            << wrongResponseLine(0, 86400);
        QTest::newRow("expiry with a fraction") << tokensBody("3600", "86400.5") << false << 0 << 0
                                                << wrongResponseLine(3600, 0);
        QTest::newRow("expiry beyond int") << tokensBody("2147483648", "86400") << false << 0 << 0
                                           << wrongResponseLine(0, 86400);
        QTest::newRow("expiry null") << tokensBody("3600", "null") << false << 0 << 0
                                     << wrongResponseLine(3600, 0);
        QTest::newRow("expiry zero") << tokensBody("0", "86400") << false << 0 << 0
                                     << wrongResponseLine(0, 86400);
        QTest::newRow("expiry negative") << tokensBody("3600", "-1") << false << 0 << 0
                                         << wrongResponseLine(3600, -1);
        QTest::newRow("access token missing") << MISSING_ACCESS_TOKEN << false << 0 << 0
                                              << wrongResponseLine(3600, 86400);
        QTest::newRow("refresh token empty") << EMPTY_REFRESH_TOKEN << false << 0 << 0
                                             << wrongResponseLine(3600, 86400);
        QTest::newRow("access token a number") << NUMERIC_ACCESS_TOKEN << false << 0 << 0
                                               << wrongResponseLine(3600, 86400);
        QTest::newRow("object of other members") << OTHER_MEMBERS << false << 0 << 0
                                                 << wrongResponseLine(0, 0);
        // no object with members
        QTest::newRow("empty object") << QByteArray("{}") << false << 0 << 0 << PARSE_FAILURE_LINE;
        QTest::newRow("array") << TOKENS_AS_ARRAY << false << 0 << 0 << PARSE_FAILURE_LINE;
        QTest::newRow("empty body") << QByteArray() << false << 0 << 0 << PARSE_FAILURE_LINE;
        QTest::newRow("not JSON") << QByteArray("access_token=x") << false << 0 << 0 << PARSE_FAILURE_LINE;
        QTest::newRow("cut short") << tokensBody("3600", "86400").chopped(1) << false << 0 << 0
                                   << PARSE_FAILURE_LINE;
    }

    void tokenResponse()
    {
        QFETCH(QByteArray, response);
        QFETCH(bool, accepted);
        QFETCH(int, accessSeconds);
        QFETCH(int, refreshSeconds);
        QFETCH(QString, warning);

        server->setResponse(SIGN_IN_PATH, 200, response);
        const Observed observed = observe(serverUrl());
        const QDateTime before = QDateTime::currentDateTime();
        observed.client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(settled(observed));
        const QDateTime after = QDateTime::currentDateTime();

        if (!accepted) {
            QCOMPARE(observed.tokens->count(), 0);
            QCOMPARE(observed.errors->count(), 1);
            QCOMPARE(observed.errors->first().first().toBool(), false);
            QCOMPARE(capture->messages(QtWarningMsg), QStringList{warning});
            return;
        }
        QCOMPARE(observed.errors->count(), 0);
        QCOMPARE(observed.tokens->count(), 1);
        const QList<QVariant> tokens = observed.tokens->first();
        QCOMPARE(tokens.at(0).toString(), ACCESS_TOKEN);
        QCOMPARE(tokens.at(1).toString(), REFRESH_TOKEN);
        const QDateTime accessExpires = tokens.at(2).toDateTime();
        const QDateTime refreshExpires = tokens.at(3).toDateTime();
        QCOMPARE(accessExpires.timeSpec(), Qt::LocalTime);
        QCOMPARE(refreshExpires.timeSpec(), Qt::LocalTime);
        // Counted from the moment of handling, which lies between the two readings.
        QVERIFY2(accessExpires >= before.addSecs(accessSeconds) && accessExpires <= after.addSecs(accessSeconds),
                 qPrintable(accessExpires.toString(Qt::ISODateWithMs)));
        QVERIFY2(refreshExpires >= before.addSecs(refreshSeconds) && refreshExpires <= after.addSecs(refreshSeconds),
                 qPrintable(refreshExpires.toString(Qt::ISODateWithMs)));
        QCOMPARE(capture->messages(QtWarningMsg), QStringList());
    }

    void failures_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("status"); // 0: no server at the port
        QTest::addColumn<bool>("unauthorized");
        QTest::addColumn<QString>("warningPrefix");

        const int signIn = int(Operation::SignIn);
        const int refresh = int(Operation::Refresh);
        QTest::newRow("401 to sign-in") << signIn << 401 << true << UNAUTHORIZED_PREFIX;
        QTest::newRow("401 to refresh") << refresh << 401 << true << UNAUTHORIZED_PREFIX;
        // refused, but not the credentials
        QTest::newRow("403 to sign-in") << signIn << 403 << false << FAILURE_PREFIX;
        QTest::newRow("400 to refresh") << refresh << 400 << false << FAILURE_PREFIX;
        QTest::newRow("404 to sign-in") << signIn << 404 << false << FAILURE_PREFIX;
        QTest::newRow("500 to refresh") << refresh << 500 << false << FAILURE_PREFIX;
        QTest::newRow("503 to sign-in") << signIn << 503 << false << FAILURE_PREFIX;
        QTest::newRow("connection refused, sign-in") << signIn << 0 << false << FAILURE_PREFIX;
        QTest::newRow("connection refused, refresh") << refresh << 0 << false << FAILURE_PREFIX;
    }

    void failures()
    {
        QFETCH(int, operation);
        QFETCH(int, status);
        QFETCH(bool, unauthorized);
        QFETCH(QString, warningPrefix);

        const ClosedPort closedPort;
        QVERIFY(closedPort.isValid());
        const QString baseUrl =
            status == 0 ? QStringLiteral("http://127.0.0.1:%1").arg(closedPort.port()) : serverUrl();
        // A body that would pass for tokens: an error status must win over it.
        if (status != 0)
            server->setResponse(pathOf(Operation(operation)), status, tokensBody("3600", "86400"));
        const Observed observed = observe(baseUrl);
        request(*observed.client, Operation(operation));
        QVERIFY(settled(observed));

        QCOMPARE(observed.tokens->count(), 0);
        QCOMPARE(observed.errors->count(), 1);
        QCOMPARE(observed.errors->first().first().toBool(), unauthorized);
        const QStringList warnings = capture->messages(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warningPrefix), qPrintable(warnings.first()));
        QVERIFY2(warnings.first().size() > warningPrefix.size() + 1, "no error text");
    }

    // Qt's error text quotes the URL with its password and the server's status line.
    void errorTextWithoutSecrets_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("secret");

        // Written by the JSON writer as they are: no escapes, ASCII.
        QTest::newRow("password") << int(Operation::SignIn) << "echo-s3cr3t-password";
        QTest::newRow("refresh token") << int(Operation::Refresh) << "echo-s3cr3t-refresh";
    }

    void errorTextWithoutSecrets()
    {
        QFETCH(int, operation);
        QFETCH(QString, secret);

        EchoingServer echoing;
        QVERIFY(echoing.listen());
        const Observed observed = observe(QStringLiteral("http://127.0.0.1:%1").arg(echoing.port()));
        if (Operation(operation) == Operation::SignIn)
            observed.client->signInTranslator(USERNAME, secret);
        else
            observed.client->refreshToken(secret);
        QVERIFY(settled(observed));
        QCOMPARE(observed.errors->count(), 1);
        const QStringList warnings = capture->messages(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(FAILURE_PREFIX), qPrintable(warnings.first()));
        QVERIFY2(warnings.first().contains(QLatin1String("***")), qPrintable(warnings.first()));
        QVERIFY2(!warnings.first().contains(SECRET_MARK), qPrintable(warnings.first()));
    }

    void urlPasswordStaysOutOfLog_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("401") << 401;
        QTest::newRow("500") << 500;
    }

    void urlPasswordStaysOutOfLog()
    {
        QFETCH(int, status);

        server->setResponse(SIGN_IN_PATH, status, QByteArray());
        const Observed observed =
            observe(QStringLiteral("http://sso:url-s3cr3t@127.0.0.1:%1").arg(server->port()));
        observed.client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(settled(observed));
        QCOMPARE(observed.errors->count(), 1);
        const QStringList warnings = capture->messages(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(!warnings.first().contains(SECRET_MARK), qPrintable(warnings.first()));
    }

    void laterRequestAbandonsEarlier_data()
    {
        QTest::addColumn<bool>("firstArrives"); // before the second is made, never to be answered

        QTest::newRow("both made at once") << false;
        QTest::newRow("first unanswered") << true;
    }

    void laterRequestAbandonsEarlier()
    {
        QFETCH(bool, firstArrives);

        // Were the first answered, it would be reported as a failure.
        server->setResponse(SIGN_IN_PATH, 500, QByteArray());
        server->setResponse(REFRESH_PATH, 200, tokensBody("3600", "86400"));
        const Observed observed = observe(serverUrl());
        if (firstArrives) {
            server->setHanging(true);
            observed.client->signInTranslator(USERNAME, PASSWORD);
            QVERIFY(server->waitForRequests(SIGN_IN_PATH, 1));
            server->setHanging(false);
        } else {
            observed.client->signInTranslator(USERNAME, PASSWORD);
        }
        observed.client->refreshToken(OLD_REFRESH_TOKEN);
        QVERIFY(settled(observed));

        QCOMPARE(server->countTo(REFRESH_PATH), 1);
        QCOMPARE(observed.errors->count(), 0);
        QCOMPARE(observed.tokens->count(), 1);
        QCOMPARE(observed.tokens->first().at(0).toString(), ACCESS_TOKEN);
        QCOMPARE(capture->count(CANCELED_LINE), 0);
        QCOMPARE(capture->messages(QtWarningMsg), QStringList());
    }

    // A new request made while the earlier reply is finishing, before the client has seen it:
    // that reply is abandoned like any other, and the new one is not taken for it.
    void requestWhileEarlierFinishes()
    {
        server->setResponse(SIGN_IN_PATH, 500, QByteArray());
        server->setResponse(REFRESH_PATH, 200, tokensBody("3600", "86400"));
        const Observed observed = observe(serverUrl());
        VSignsLoginClient *const client = observed.client.get();
        const auto *const manager = client->findChild<QNetworkAccessManager *>();
        QVERIFY(manager);
        // The manager learns of a finished reply before the reply's later receivers do.
        connect(manager, &QNetworkAccessManager::finished, client, [client](QNetworkReply *reply) {
            if (reply->url().path().endsWith(QLatin1String("/translator/login")))
                client->refreshToken(OLD_REFRESH_TOKEN);
        });

        client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(settled(observed));
        QCOMPARE(server->countTo(REFRESH_PATH), 1);
        QCOMPARE(observed.errors->count(), 0);
        QCOMPARE(observed.tokens->count(), 1);
        QCOMPARE(capture->messages(QtWarningMsg), QStringList());
    }

    // A receiver on the same thread may start the next request while the answer is reported.
    void requestFromReceiver()
    {
        server->setResponse(REFRESH_PATH, 401, QByteArray());
        server->setResponse(SIGN_IN_PATH, 200, tokensBody("3600", "86400"));
        const Observed observed = observe(serverUrl());
        VSignsLoginClient *const client = observed.client.get();
        connect(client, &VSignsLoginClient::error, client, [client](bool unauthorized) {
            if (unauthorized)
                client->signInTranslator(USERNAME, PASSWORD);
        }, Qt::DirectConnection);

        client->refreshToken(OLD_REFRESH_TOKEN);
        QVERIFY(QTest::qWaitFor([&] { return observed.tokens->count() > 0; }, WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(client->findChildren<QNetworkReply *>().isEmpty(), WAIT_MS);
        QCOMPARE(observed.errors->count(), 1);
        QCOMPARE(observed.errors->first().first().toBool(), true);
        QCOMPARE(observed.tokens->count(), 1);
        QCOMPARE(observed.tokens->first().at(1).toString(), REFRESH_TOKEN);
    }

    // An abort from elsewhere (not the client's time-out) is logged and reported to nobody.
    void abortedRequest()
    {
        server->setHanging(true);
        const Observed observed = observe(serverUrl());
        observed.client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(server->waitForRequests(SIGN_IN_PATH, 1));
        const QList<QNetworkReply *> replies = observed.client->findChildren<QNetworkReply *>();
        QCOMPARE(replies.size(), 1);

        replies.first()->abort();
        QTRY_VERIFY_WITH_TIMEOUT(observed.client->findChildren<QNetworkReply *>().isEmpty(), WAIT_MS);
        QCOMPARE(capture->count(CANCELED_LINE), 1);
        QCOMPARE(capture->messages(QtDebugMsg), QStringList{CANCELED_LINE});
        QCOMPARE(observed.tokens->count(), 0);
        QCOMPARE(observed.errors->count(), 0);
    }

    void unansweredRequestTimesOut()
    {
        server->setHanging(true);
        const Observed observed = observe(serverUrl());
        observed.client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(server->waitForRequests(SIGN_IN_PATH, 1));
        QVERIFY(settled(observed, TIME_OUT_WAIT_MS));

        QCOMPARE(observed.tokens->count(), 0);
        QCOMPARE(observed.errors->count(), 1);
        QCOMPARE(observed.errors->first().first().toBool(), false);
        QCOMPARE(capture->messages(QtWarningMsg), QStringList{TIME_OUT_LINE});
        QCOMPARE(capture->count(CANCELED_LINE), 0);
    }

    // A token answer is a few hundred bytes: a service that sends a megabyte is cut off, as an
    // ordinary failure, however valid its start looks.
    void oversizedAnswer()
    {
        server->setResponse(SIGN_IN_PATH, 200, tokensBody("3600", "86400").chopped(1) + ", \"padding\": \""
                                                   + QByteArray(1024 * 1024, 'a') + "\"}");
        const Observed observed = observe(serverUrl());
        observed.client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(settled(observed));

        QCOMPARE(observed.tokens->count(), 0);
        QCOMPARE(observed.errors->count(), 1);
        QCOMPARE(observed.errors->first().first().toBool(), false);
        QCOMPARE(capture->messages(QtWarningMsg),
                 QStringList{QStringLiteral(R"("[VSignsLoginClient]" Failed to get token:  "answer longer than 65536 bytes")")});
        QCOMPARE(capture->count(CANCELED_LINE), 0);
    }

    void destroyedWhileWaiting()
    {
        server->setHanging(true);
        Observed observed = observe(serverUrl());
        observed.client->signInTranslator(USERNAME, PASSWORD);
        QVERIFY(server->waitForRequests(SIGN_IN_PATH, 1));

        observed.client.reset();
        // The connection goes with the client; nothing is left to report or to release late.
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, WAIT_MS);
        QCOMPARE(observed.tokens->count(), 0);
        QCOMPARE(observed.errors->count(), 0);
        QCOMPARE(capture->messages(), QStringList());
    }

    // Over the log of every test run before it (the whole suite when it runs last) and of its own
    // sign-ins and refreshes, answered and failed: a failure is logged with its request.
    void logHoldsNoSecret()
    {
        for (const int status : {200, 401, 500}) {
            const QByteArray body = status == 200 ? tokensBody("3600", "86400") : QByteArray("s3cr3t echo");
            server->setResponse(SIGN_IN_PATH, status, body);
            server->setResponse(REFRESH_PATH, status, body);
            const Observed signIn = observe(serverUrl());
            signIn.client->signInTranslator(USERNAME, PASSWORD);
            QVERIFY(settled(signIn));
            const Observed refresh = observe(serverUrl());
            refresh.client->refreshToken(OLD_REFRESH_TOKEN);
            QVERIFY(settled(refresh));
        }
        const QStringList own = capture->messages();
        QVERIFY(own.size() >= 4);
        for (const QString &message : wholeLog + own)
            QVERIFY2(!message.contains(SECRET_MARK), qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(TstSignsLoginClient)
#include "tst_signs_login_client.moc"
