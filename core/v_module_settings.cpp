#include "v_module_settings.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

VModuleSettings::VModuleSettings()
{
    restrictFileToOwner();
}

VModuleSettings::~VModuleSettings() = default;

// QSettings writes through QSaveFile, which keeps the permissions of an existing file; so the
// file is made (or narrowed) to 0600 before the library first writes it.
void VModuleSettings::restrictFileToOwner() const
{
    const QString path = fileName();
    if (path.isEmpty())
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray nativePath = QFile::encodeName(path);
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

double VModuleSettings::fontScale() const
{
    return value(QStringLiteral("font_scale"), 1.0).toDouble();
}

void VModuleSettings::setFontScale(double scale)
{
    setValue(QStringLiteral("font_scale"), scale);
}

bool VModuleSettings::usingMicrophoneArray() const
{
    return value(QStringLiteral("using_microphone_array"), true).toBool();
}

void VModuleSettings::setUsingMicrophoneArray(bool use)
{
    setValue(QStringLiteral("using_microphone_array"), use);
}

bool VModuleSettings::useDemoMode() const
{
    return value(QStringLiteral("use_demo_mode"), false).toBool();
}

void VModuleSettings::setUseDemoMode(bool use)
{
    setValue(QStringLiteral("use_demo_mode"), use);
}

bool VModuleSettings::saveSound() const
{
    return value(QStringLiteral("save_sound"), false).toBool();
}

void VModuleSettings::setSaveSound(bool save)
{
    setValue(QStringLiteral("save_sound"), save);
}

bool VModuleSettings::onlineChatEnabled() const
{
    return value(QStringLiteral("chat_enabled"), false).toBool();
}

void VModuleSettings::setOnlineChatEnabled(bool enabled)
{
    setValue(QStringLiteral("chat_enabled"), enabled);
}

bool VModuleSettings::onlineChatCommentsEnabled() const
{
    return value(QStringLiteral("chat_comments_enabled"), false).toBool();
}

void VModuleSettings::setOnlineChatCommentsEnabled(bool enabled)
{
    setValue(QStringLiteral("chat_comments_enabled"), enabled);
}

QString VModuleSettings::signsAccessToken() const
{
    return value(QStringLiteral("signs_access_token"), QString()).toString();
}

void VModuleSettings::setSignsAccessToken(const QString &token)
{
    setValue(QStringLiteral("signs_access_token"), token);
}

QString VModuleSettings::signsRefreshToken() const
{
    return value(QStringLiteral("signs_refresh_token"), QString()).toString();
}

void VModuleSettings::setSignsRefreshToken(const QString &token)
{
    setValue(QStringLiteral("signs_refresh_token"), token);
}

QDateTime VModuleSettings::signsAccessTokenExpires() const
{
    return value(QStringLiteral("signs_access_token_expires"), QDateTime::currentDateTime()).toDateTime();
}

void VModuleSettings::setSignsAccessTokenExpires(const QDateTime &expires)
{
    setValue(QStringLiteral("signs_access_token_expires"), expires);
}

QDateTime VModuleSettings::signsRefreshTokenExpires() const
{
    return value(QStringLiteral("signs_refresh_token_expires"), QDateTime::currentDateTime()).toDateTime();
}

void VModuleSettings::setSignsRefreshTokenExpires(const QDateTime &expires)
{
    setValue(QStringLiteral("signs_refresh_token_expires"), expires);
}

bool VModuleSettings::signsLanguageEnabled() const
{
    return value(QStringLiteral("signs_language_enabled"), true).toBool();
}

void VModuleSettings::setSignsLanguageEnabled(bool enabled)
{
    setValue(QStringLiteral("signs_language_enabled"), enabled);
}

bool VModuleSettings::translationEnabled() const
{
    return value(QStringLiteral("translation_enabled"), true).toBool();
}

void VModuleSettings::setTranslationEnabled(bool enabled)
{
    setValue(QStringLiteral("translation_enabled"), enabled);
}

QString VModuleSettings::translationLanguageCode() const
{
    return value(QStringLiteral("translation_language_code"), QStringLiteral("en")).toString();
}

void VModuleSettings::setTranslationLanguageCode(const QString &code)
{
    setValue(QStringLiteral("translation_language_code"), code);
}

QString VModuleSettings::recognitionLanguageCode() const
{
    return value(QStringLiteral("recognition_language_code"), QStringLiteral("ru-RU")).toString();
}

void VModuleSettings::setRecognitionLanguageCode(const QString &code)
{
    setValue(QStringLiteral("recognition_language_code"), code);
}

QString VModuleSettings::userName() const
{
    return value(QStringLiteral("user_name"), QString()).toString();
}

void VModuleSettings::setUserName(const QString &name)
{
    setValue(QStringLiteral("user_name"), name);
}
