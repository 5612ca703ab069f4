/*
 * Runs a private Prosody server for tests. The constructor prepares a temporary folder that the
 * prosody user owns, containing a test CA's server certificate and key. It then picks two loopback
 * ports, writes a Lua configuration naming them and launches prosody under setpriv, and it tries
 * again with fresh ports when Prosody's log reports a port it could not open. Readiness is judged
 * by probing: the HTTP port must answer a GET of the WebSocket path with Prosody's page text, and
 * the HTTPS port must accept a connection. stop() and start() reuse the same folder, configuration
 * and ports, so accounts made by registerUser (prosodyctl run against that configuration) survive
 * a restart.
 */
#include "prosody_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The start timeout is spent twice: once on setpriv starting and again on the readiness probes.
// The stop timeout bounds both the wait after SIGTERM and the one after SIGKILL.
constexpr int START_TIMEOUT_MS = 20000;
constexpr int STOP_TIMEOUT_MS = 10000;
constexpr int TOOL_TIMEOUT_MS = 30000;
constexpr int PROBE_TIMEOUT_MS = 2000;
constexpr int POLL_MS = 50;
// Ports are picked free and handed over; another process may take one in between.
constexpr int START_ATTEMPTS = 3;

// Used both to look up the uid and gid with getpwnam and as the --reuid and --regid value given to
// setpriv.
const QString USER = QStringLiteral("prosody");
// Prosody's answer to a plain GET of the WebSocket endpoint.
const QByteArray WEBSOCKET_PAGE_TEXT = "Now point your WebSocket client to this URL";

// "localhost" always comes first and duplicates are dropped: domain "localhost" with extras
// "a.test" and "localhost" gives localhost, a.test.
QStringList certificateNames(const QString &domain, const QStringList &extraNames)
{
    QStringList names{QStringLiteral("localhost"), domain};
    names << extraNames;
    names.removeDuplicates();
    return names;
}

// Both held at once while picked, so that they differ.
bool pickFreePorts(quint16 &first, quint16 &second)
{
    // The listeners close on return, which frees both ports for Prosody; until Prosody binds them
    // another process may take one.
    QTcpServer one;
    QTcpServer two;
    if (!one.listen(QHostAddress::LocalHost, 0) || !two.listen(QHostAddress::LocalHost, 0))
        return false;
    first = one.serverPort();
    second = two.serverPort();
    return true;
}

QString luaString(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

ProsodyServer::ProsodyServer(const QString &domain, const QStringList &extraNames)
    : host(domain), extraHosts(extraNames), ca(certificateNames(domain, extraNames))
{
    // On any failure error is set and ready stays false, so isRunning() reports false.
    if (!prepare())
        return;
    // Each attempt takes new ports and rewrites the configuration. Only a port failure found in
    // Prosody's log leads to another attempt; any other failure keeps launch's error and ends the
    // loop.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (!pickFreePorts(ports[HTTP], ports[HTTPS])) {
            error = QStringLiteral("no free loopback port");
            return;
        }
        if (!writeConfiguration())
            return;
        if (launch())
            return;
        const bool retry = portFailed();
        stop();
        if (!retry)
            return;
    }
}

ProsodyServer::~ProsodyServer()
{
    stop();
}

bool ProsodyServer::isRunning() const
{
    // ready is set only when launch's probes succeed and is cleared by stop(); the process state
    // catches a server that ended since.
    return ready && process.state() == QProcess::Running;
}

QString ProsodyServer::caFilePath() const
{
    return ca.caCertificatePath();
}

QString ProsodyServer::path(const QString &name) const
{
    return dir.filePath(name);
}

QString ProsodyServer::log() const
{
    QFile file(path(QStringLiteral("prosody.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool ProsodyServer::prepare()
{
    // Root is needed to chown files to prosody and for setpriv to switch to its uid and gid.
    if (geteuid() != 0) {
        error = QStringLiteral("needs root, to run Prosody as the prosody user");
        return false;
    }
    const passwd *const account = getpwnam(USER.toLocal8Bit().constData());
    if (!account) {
        error = QStringLiteral("no user prosody: is prosody installed (scripts/setup)?");
        return false;
    }
    prosodyUid = account->pw_uid;
    prosodyGid = account->pw_gid;
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder: ") + dir.errorString();
        return false;
    }
    if (!ca.create()) {
        error = ca.errorString();
        return false;
    }
    const QString certificates = path(QStringLiteral("certs"));
    if (!QDir().mkpath(certificates) || !QDir().mkpath(path(QStringLiteral("data")))) {
        error = QStringLiteral("cannot make the server's folders");
        return false;
    }
    QFile certificate(certificates + QStringLiteral("/https.crt"));
    QFile key(certificates + QStringLiteral("/https.key"));
    // A write of zero bytes counts as a failure, as an error does.
    if (!certificate.open(QIODevice::WriteOnly) || !key.open(QIODevice::WriteOnly)
        || certificate.write(ca.serverCertificatePem()) <= 0 || key.write(ca.serverKeyPem()) <= 0) {
        error = QStringLiteral("cannot write the HTTPS certificate");
        return false;
    }
    certificate.close();
    key.close();
    // Prosody runs as that user, so it needs the folder to create its pid file and log, data to
    // store accounts, and the certificate and key to read.
    return ownByProsody(dir.path()) && ownByProsody(certificates) && ownByProsody(path(QStringLiteral("data")))
        && ownByProsody(certificate.fileName()) && ownByProsody(key.fileName());
}

bool ProsodyServer::ownByProsody(const QString &name)
{
    // Both owner and group change; on failure the error names the path and errno's text.
    if (::chown(QFile::encodeName(name).constData(), prosodyUid, prosodyGid) == 0)
        return true;
    error = QStringLiteral("cannot give %1 to prosody: %2").arg(name, QString::fromLocal8Bit(strerror(errno)));
    return false;
}

bool ProsodyServer::writeConfiguration()
{
    const QString certificates = path(QStringLiteral("certs"));
    QString config;
    // The configuration is Lua, so every path and host goes through luaString.
    config += QStringLiteral("data_path = %1\n").arg(luaString(path(QStringLiteral("data"))));
    config += QStringLiteral("pidfile = %1\n").arg(luaString(path(QStringLiteral("prosody.pid"))));
    config += QStringLiteral("log = { { levels = { min = \"debug\" }, to = \"file\", filename = %1 } }\n")
                  .arg(luaString(path(QStringLiteral("prosody.log"))));
    config += QStringLiteral("certificates = %1\n").arg(luaString(certificates));
    // With the c2s, s2s and component port lists empty, clients reach the server only over
    // WebSocket on the HTTP and HTTPS ports.
    config += QStringLiteral(
        "interfaces = { \"127.0.0.1\" }\n"
        "local_interfaces = { \"127.0.0.1\" }\n"
        "c2s_ports = { }\n"
        "s2s_ports = { }\n"
        "component_ports = { }\n"
        "http_interfaces = { \"127.0.0.1\" }\n"
        "https_interfaces = { \"127.0.0.1\" }\n");
    // The ports are written as bare numbers: 41234 and 41235 give http_ports = { 41234 } and
    // https_ports = { 41235 }.
    config += QStringLiteral("http_ports = { %1 }\nhttps_ports = { %2 }\n").arg(ports[HTTP]).arg(ports[HTTPS]);
    config += QStringLiteral("https_ssl = { certificate = %1, key = %2 }\n")
                  .arg(luaString(certificates + QStringLiteral("/https.crt")),
                       luaString(certificates + QStringLiteral("/https.key")));
    config += QStringLiteral("http_default_host = %1\n").arg(luaString(host));
    config += QStringLiteral(
        "http_paths = { websocket = \"/ws\" }\n"
        "c2s_require_encryption = false\n"
        "allow_unencrypted_plain_auth = true\n"
        "allow_registration = false\n"
        "authentication = \"internal_hashed\"\n"
        "storage = \"internal\"\n"
        "modules_enabled = { \"roster\", \"saslauth\", \"disco\", \"ping\", \"websocket\" }\n"
        "modules_disabled = { \"s2s\", \"offline\" }\n");
    // Each extra name becomes a VirtualHost of its own, so TLS for that name is answered.
    config += QStringLiteral("VirtualHost %1\n").arg(luaString(host));
    for (const QString &extra : extraHosts)
        config += QStringLiteral("VirtualHost %1\n").arg(luaString(extra));
    // The indented lines that follow are the settings of this MUC component.
    config += QStringLiteral("Component %1 \"muc\"\n").arg(luaString(mucDomain()));
    config += QStringLiteral(
        "    modules_enabled = { \"muc_mam\" }\n"
        "    muc_log_by_default = true\n"
        "    muc_log_all_rooms = true\n");

    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) <= 0) {
        error = QStringLiteral("cannot write ") + configPath();
        return false;
    }
    file.close();
    // The file was created by root, so it is handed to prosody as well.
    return ownByProsody(configPath());
}

QStringList ProsodyServer::asProsody(const QString &program, const QStringList &arguments) const
{
    // asProsody("prosodyctl", {"--config", p}) gives --reuid=prosody --regid=prosody --init-groups
    // prosodyctl --config p; --init-groups also sets the user's supplementary groups.
    return QStringList{QStringLiteral("--reuid=") + USER, QStringLiteral("--regid=") + USER,
                       QStringLiteral("--init-groups"), program}
        + arguments;
}

bool ProsodyServer::launch()
{
    // Cleared so that a later successful start does not keep an earlier attempt's message.
    error.clear();
    // To a file: a pipe nobody reads would stall a server that writes a lot.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier attempts and earlier runs.
    process.setStandardOutputFile(path(QStringLiteral("console.log")), QIODevice::Append);
    // setpriv executes prosody in its own process: its PID is the server's.
    process.start(QStringLiteral("setpriv"),
                  asProsody(QStringLiteral("prosody"),
                            {QStringLiteral("--config"), configPath(), QStringLiteral("-F")}));
    if (!process.waitForStarted(START_TIMEOUT_MS)) {
        error = QStringLiteral("setpriv prosody did not start: ") + process.errorString();
        return false;
    }
    ready = waitUntilReady(START_TIMEOUT_MS);
    if (ready)
        return true;
    // The error carries the console output and Prosody's log for the test's failure message; a
    // console that fails to open adds nothing.
    QFile console(path(QStringLiteral("console.log")));
    console.open(QIODevice::ReadOnly);
    error = QStringLiteral("Prosody not ready within %1 ms on ports %2/%3.\nconsole:\n%4\nlog:\n%5")
                .arg(START_TIMEOUT_MS)
                .arg(ports[HTTP])
                .arg(ports[HTTPS])
                .arg(QString::fromLocal8Bit(console.readAll()), log());
    return false;
}

bool ProsodyServer::waitUntilReady(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // A single probe can take up to three PROBE_TIMEOUT_MS periods (connect, answer, HTTPS
    // connect), so the deadline can be overrun by that much.
    while (!servesWebSocket()) {
        // Ending early when the process has exited or a port failed lets the constructor retry
        // without waiting out the full timeout.
        if (deadline.hasExpired() || process.state() != QProcess::Running || portFailed())
            return false;
        // The pause between probes, cut short if the server ends.
        process.waitForFinished(POLL_MS);
    }
    return true;
}

// The WebSocket page over HTTP, and the HTTPS port open: both listeners are up.
bool ProsodyServer::servesWebSocket() const
{
    QTcpSocket http;
    http.connectToHost(QHostAddress::LocalHost, ports[HTTP]);
    if (!http.waitForConnected(PROBE_TIMEOUT_MS))
        return false;
    // Connection: close makes Prosody end the connection after answering, which the loop's state
    // check notices.
    http.write("GET /ws/ HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    const QDeadlineTimer deadline(PROBE_TIMEOUT_MS);
    while (!answer.contains(WEBSOCKET_PAGE_TEXT) && !deadline.hasExpired()
           && http.state() == QAbstractSocket::ConnectedState) {
        // Kept at least 1 ms, since remainingTime() gives 0 once the deadline has passed.
        http.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        answer += http.readAll();
    }
    // Picks up whatever arrived as the connection closed.
    answer += http.readAll();
    if (!answer.contains(WEBSOCKET_PAGE_TEXT))
        return false;
    QTcpSocket https;
    https.connectToHost(QHostAddress::LocalHost, ports[HTTPS]);
    // Only the TCP connection is checked here, not a TLS handshake.
    return https.waitForConnected(PROBE_TIMEOUT_MS);
}

bool ProsodyServer::portFailed() const
{
    // Reads the whole log file on each call and matches Prosody's message text.
    return log().contains(QStringLiteral("Failed to open server port"));
}

bool ProsodyServer::registerUser(const QString &user, const QString &password)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("setpriv"),
               asProsody(QStringLiteral("prosodyctl"),
                         {QStringLiteral("--config"), configPath(), QStringLiteral("register"), user, host,
                          password}));
    // stdout and stderr are merged, so output holds both for the warning.
    const bool finished = tool.waitForFinished(TOOL_TIMEOUT_MS);
    const QByteArray output = tool.readAll();
    if (finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    // Kill is needed only when prosodyctl outlived the timeout; the following wait reaps it in
    // either case.
    if (!finished)
        tool.kill();
    tool.waitForFinished(STOP_TIMEOUT_MS);
    qWarning("prosodyctl register %s failed: %s", qPrintable(user), output.constData());
    return false;
}

void ProsodyServer::stop()
{
    // Cleared first, so isRunning() is false as soon as shutdown begins.
    ready = false;
    if (process.state() == QProcess::NotRunning)
        return;
    // SIGTERM first; SIGKILL only if the process has not ended within STOP_TIMEOUT_MS, followed by
    // another wait.
    process.terminate();
    if (!process.waitForFinished(STOP_TIMEOUT_MS))
        process.kill();
    process.waitForFinished(STOP_TIMEOUT_MS);
}

bool ProsodyServer::start()
{
    // While the process is still running, nothing is launched; the result is whether it was ready.
    if (process.state() != QProcess::NotRunning)
        return isRunning();
    // The configuration and ports from construction are reused as they are, not rewritten.
    return launch();
}
