#include "v_signs_login_client.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <utility>

const QString VSignsLoginClient::LOG_TAG = QStringLiteral("[VSignsLoginClient]");

namespace {

// One small POST: on a working link it is answered well within a second, TLS set-up on the board
// included. Past this the service counts as unreachable; the text waiting for the token would be
// stale by then anyway. Qt's own transfer time-out is no use here: it ends the reply as
// "canceled", which is reported to nobody.
constexpr int REQUEST_TIMEOUT_MS = 10000;
// A token answer is a few hundred bytes; a service sending more is not kept in memory for it.
constexpr qint64 MAX_RESPONSE_BYTES = 64 * 1024;

// Qt's error text quotes the request URL, password included, and the server's status line.
QString withoutSecrets(QString text, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        if (!secret.isEmpty())
            text.replace(secret, QLatin1String("***"));
    }
    return text;
}

} // namespace

VSignsLoginClient::VSignsLoginClient(const QString &baseUrl, QObject *parent)
    : QObject(parent)
    , baseUrl(baseUrl)
    , networkManager(new QNetworkAccessManager(this))
{
}

VSignsLoginClient::~VSignsLoginClient()
{
    if (currentReply)
        currentReply->deleteLater();
}

void VSignsLoginClient::signInTranslator(const QString &username, const QString &password)
{
    const QJsonObject body{{QStringLiteral("username"), username},
                           {QStringLiteral("password"), password}};
    post(QStringLiteral("/translator/login"), body, password);
}

void VSignsLoginClient::refreshToken(const QString &refreshToken)
{
    const QJsonObject body{{QStringLiteral("token"), refreshToken}};
    post(QStringLiteral("/refresh"), body, refreshToken);
}

void VSignsLoginClient::post(const QString &path, const QJsonObject &body, const QString &secret)
{
    // The configured URL is taken as written: no slash is added or removed.
    QNetworkRequest request(QUrl(baseUrl + path, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *const reply =
        networkManager->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    abandonCurrentReply();
    currentReply = reply;
    currentSecret = secret;
    currentAbort = Abort::None;
    reply->setReadBufferSize(MAX_RESPONSE_BYTES + 1);
    connect(reply, &QNetworkReply::finished, this, &VSignsLoginClient::tokenRequestFinished,
            Qt::DirectConnection);
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received) {
        if (received > MAX_RESPONSE_BYTES)
            abortCurrent(reply, Abort::TooLarge);
    });
    // Goes with the reply.
    QTimer::singleShot(REQUEST_TIMEOUT_MS, reply, [this, reply] { abortCurrent(reply, Abort::TimedOut); });
}

void VSignsLoginClient::abandonCurrentReply()
{
    if (!currentReply)
        return;
    // Its finished signal must not reach tokenRequestFinished, which handles the current reply:
    // the one that replaces it.
    disconnect(currentReply, nullptr, this, nullptr);
    currentReply->deleteLater();
    currentReply = nullptr;
}

void VSignsLoginClient::abortCurrent(const QNetworkReply *reply, Abort reason)
{
    if (reply != currentReply || currentAbort != Abort::None)
        return;
    currentAbort = reason;
    currentReply->abort(); // finishes the reply at once
}

void VSignsLoginClient::tokenRequestFinished()
{
    if (!currentReply)
        return;
    // Cleared before any signal: a receiver may start the next request from its slot.
    QNetworkReply *const reply = std::exchange(currentReply, nullptr);
    const QString secret = std::exchange(currentSecret, QString());
    Abort abort = std::exchange(currentAbort, Abort::None);
    // Arrived whole before the progress report could cut it off.
    if (abort == Abort::None && reply->bytesAvailable() > MAX_RESPONSE_BYTES)
        abort = Abort::TooLarge;
    reply->deleteLater();

    if (abort == Abort::None && reply->error() == QNetworkReply::NoError) {
        reportTokenResponse(reply->readAll());
        return;
    }
    reportFailure(*reply, abort, secret);
}

void VSignsLoginClient::reportFailure(const QNetworkReply &reply, Abort abort,
                                      const QString &secret)
{
    // Our own aborts are ordinary failures; any other abort is reported to nobody.
    if (abort != Abort::None) {
        const QString why = abort == Abort::TimedOut
            ? QStringLiteral("no answer within %1 s").arg(REQUEST_TIMEOUT_MS / 1000)
            : QStringLiteral("answer longer than %1 bytes").arg(MAX_RESPONSE_BYTES);
        qWarning() << LOG_TAG << "Failed to get token: " << why;
        Q_EMIT error(false);
        return;
    }
    const QNetworkReply::NetworkError code = reply.error();
    if (code == QNetworkReply::OperationCanceledError) {
        qDebug() << LOG_TAG << "Http request canceled.";
        return;
    }
    const QString text =
        withoutSecrets(reply.errorString(), {secret, reply.url().password(QUrl::PrettyDecoded)});
    if (code == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Wrong username/password: " << text;
        Q_EMIT error(true);
        return;
    }
    qWarning() << LOG_TAG << "Failed to get token: " << text;
    Q_EMIT error(false);
}

VSignsLoginClient::TokenResponse VSignsLoginClient::parseTokenResponse(const QByteArray &body)
{
    TokenResponse parsed;
    const QJsonObject response = QJsonDocument::fromJson(body).object();
    if (response.isEmpty())
        return parsed;
    parsed.accessToken = response.value(QLatin1String("access_token")).toString();
    parsed.refreshToken = response.value(QLatin1String("refresh_token")).toString();
    // toInt gives 0 for a string, a fraction or a value beyond int.
    parsed.accessExpires = response.value(QLatin1String("access_token_expires")).toInt();
    parsed.refreshExpires = response.value(QLatin1String("refresh_token_expires")).toInt();
    const bool valid = !parsed.accessToken.isEmpty() && !parsed.refreshToken.isEmpty()
        && parsed.accessExpires > 0 && parsed.refreshExpires > 0;
    parsed.status = valid ? TokenResponse::Valid : TokenResponse::Wrong;
    return parsed;
}

void VSignsLoginClient::reportTokenResponse(const QByteArray &body)
{
    const TokenResponse response = parseTokenResponse(body);
    switch (response.status) {
    case TokenResponse::Unparsable:
        qWarning() << LOG_TAG << "Failed to parse token response.";
        Q_EMIT error(false);
        return;
    case TokenResponse::Wrong:
        qWarning() << LOG_TAG << "Wrong token response:" << " accessTokenExpires = " << response.accessExpires
                   << " refreshTokenExpires = " << response.refreshExpires;
        Q_EMIT error(false);
        return;
    case TokenResponse::Valid:
        break;
    }
    const QDateTime now = QDateTime::currentDateTime();
    Q_EMIT newTokens(response.accessToken, response.refreshToken, now.addSecs(response.accessExpires),
                     now.addSecs(response.refreshExpires));
}
