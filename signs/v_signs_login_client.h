#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;

// Gets the sign-language service's bearer tokens from its token endpoint: signs in with user name
// and password, or trades a refresh token for a new pair. One request at a time: a new one
// abandons the one in flight, whose answer is never reported. Main thread only.
class VSignsLoginClient : public QObject
{
    Q_OBJECT

public:
    static const QString LOG_TAG;

    // What the body of a successful reply says.
    struct TokenResponse
    {
        enum Status {
            Unparsable, // not a JSON object, or one without members
            Wrong,      // a token empty, or an expiry not above 0
            Valid,
        };
        Status status = Unparsable;
        QString accessToken;
        QString refreshToken;
        // Seconds from now; 0 for a missing, non-integral or out-of-range value.
        int accessExpires = 0;
        int refreshExpires = 0;
    };

    VSignsLoginClient(const QString &baseUrl, QObject *parent);
    ~VSignsLoginClient() override;

    void signInTranslator(const QString &username, const QString &password);
    void refreshToken(const QString &refreshToken);

    static TokenResponse parseTokenResponse(const QByteArray &body);

Q_SIGNALS:
    // Expiry times are absolute, in local time.
    void newTokens(QString accessToken, QString refreshToken, QDateTime accessTokenExpires,
                   QDateTime refreshTokenExpires);
    // unauthorized: the service refused the credentials (HTTP 401).
    void error(bool unauthorized);

private Q_SLOTS:
    void tokenRequestFinished();

private:
    // secret: what the body carries that must stay out of the log (password, refresh token).
    void post(const QString &path, const QJsonObject &body, const QString &secret);
    void abandonCurrentReply();
    // Our own aborts: each is reported as an ordinary failure.
    enum class Abort { None, TimedOut, TooLarge };
    void abortCurrent(const QNetworkReply *reply, Abort reason);
    void reportFailure(const QNetworkReply &reply, Abort abort, const QString &secret);
    void reportTokenResponse(const QByteArray &body);

    const QString baseUrl;
    QNetworkAccessManager *networkManager;
    QNetworkReply *currentReply = nullptr;
    // Both belong to currentReply.
    QString currentSecret;
    Abort currentAbort = Abort::None;
};
