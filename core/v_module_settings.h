#pragma once

#include <QDateTime>
#include <QSettings>
#include <QString>

// The user's choices kept between runs, in Qt's native settings file of the application's
// organisation and name. Every call reads or writes the settings library; nothing is cached here.
// The file holds the sign-service tokens, so it is kept readable and writable by its owner only.
class VModuleSettings : public QSettings
{
public:
    VModuleSettings();
    ~VModuleSettings() override;

    double fontScale() const;
    void setFontScale(double scale);
    bool usingMicrophoneArray() const;
    void setUsingMicrophoneArray(bool use);
    bool useDemoMode() const;
    void setUseDemoMode(bool use);
    bool saveSound() const;
    void setSaveSound(bool save);
    bool onlineChatEnabled() const;
    void setOnlineChatEnabled(bool enabled);
    bool onlineChatCommentsEnabled() const;
    void setOnlineChatCommentsEnabled(bool enabled);
    QString signsAccessToken() const;
    void setSignsAccessToken(const QString &token);
    QString signsRefreshToken() const;
    void setSignsRefreshToken(const QString &token);
    QDateTime signsAccessTokenExpires() const;
    void setSignsAccessTokenExpires(const QDateTime &expires);
    QDateTime signsRefreshTokenExpires() const;
    void setSignsRefreshTokenExpires(const QDateTime &expires);
    bool signsLanguageEnabled() const;
    void setSignsLanguageEnabled(bool enabled);
    bool translationEnabled() const;
    void setTranslationEnabled(bool enabled);
    QString translationLanguageCode() const;
    void setTranslationLanguageCode(const QString &code);
    QString recognitionLanguageCode() const;
    void setRecognitionLanguageCode(const QString &code);
    QString userName() const;
    void setUserName(const QString &name);

private:
    void restrictFileToOwner() const;
};
