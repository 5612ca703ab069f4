#include "test_files.h"
#include "v_module_settings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>


namespace {

const QDateTime ACCESS_EXPIRES(QDate(2027, 3, 4), QTime(5, 6, 7, 890));
const QDateTime REFRESH_EXPIRES(QDate(2027, 4, 5), QTime(23, 59, 58, 1));

// What one run of the program leaves in the store.
void writeRun()
{
    VModuleSettings settings;
    settings.setFontScale(2);
    settings.setUsingMicrophoneArray(false);
    settings.setUseDemoMode(true);
    settings.setSaveSound(true);
    settings.setOnlineChatEnabled(true);
    settings.setOnlineChatCommentsEnabled(true);
    settings.setSignsAccessToken(QStringLiteral("access-token"));
    settings.setSignsRefreshToken(QStringLiteral("refresh-token"));
    settings.setSignsAccessTokenExpires(ACCESS_EXPIRES);
    settings.setSignsRefreshTokenExpires(REFRESH_EXPIRES);
    settings.setSignsLanguageEnabled(false);
    settings.setTranslationEnabled(false);
    settings.setTranslationLanguageCode(QStringLiteral("de"));
    settings.setRecognitionLanguageCode(QStringLiteral("de-DE"));
    settings.setUserName(QStringLiteral("Анна"));
}

// What the next run reads, one value a line.
QStringList readRun()
{
    const VModuleSettings settings;
    return {
        QString::number(settings.fontScale()),
        QString::number(settings.usingMicrophoneArray()),
        QString::number(settings.useDemoMode()),
        QString::number(settings.saveSound()),
        QString::number(settings.onlineChatEnabled()),
        QString::number(settings.onlineChatCommentsEnabled()),
        settings.signsAccessToken(),
        settings.signsRefreshToken(),
        settings.signsAccessTokenExpires().toString(Qt::ISODateWithMs),
        settings.signsRefreshTokenExpires().toString(Qt::ISODateWithMs),
        QString::number(settings.signsLanguageEnabled()),
        QString::number(settings.translationEnabled()),
        settings.translationLanguageCode(),
        settings.recognitionLanguageCode(),
        settings.userName(),
    };
}

} // namespace

class TstModuleSettings : public QObject
{
    Q_OBJECT

private:
    // The children of this test inherit the configuration directory that main() chose.
    static QString settingsFile()
    {
        return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/Halvaro/pelmora.conf");
    }

    QStringList runChild(const QString &mode)
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {mode});
        if (!child.waitForFinished(30000) || child.exitCode() != 0)
            return {QStringLiteral("child failed")};
        return QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void init()
    {
        QFile::remove(settingsFile());
    }

    void firstRunDefaults()
    {
        const QDateTime before = QDateTime::currentDateTime();
        const VModuleSettings settings;
        QCOMPARE(settings.fontScale(), 1.0);
        QCOMPARE(settings.usingMicrophoneArray(), true);
        QCOMPARE(settings.useDemoMode(), false);
        QCOMPARE(settings.saveSound(), false);
        QCOMPARE(settings.onlineChatEnabled(), false);
        QCOMPARE(settings.onlineChatCommentsEnabled(), false);
        QCOMPARE(settings.signsAccessToken(), QString());
        QCOMPARE(settings.signsRefreshToken(), QString());
        QCOMPARE(settings.signsLanguageEnabled(), true);
        QCOMPARE(settings.translationEnabled(), true);
        QCOMPARE(settings.translationLanguageCode(), QStringLiteral("en"));
        QCOMPARE(settings.recognitionLanguageCode(), QStringLiteral("ru-RU"));
        QCOMPARE(settings.userName(), QString());
        // An expiry that was never stored reads as the moment of the read.
        const QDateTime access = settings.signsAccessTokenExpires();
        const QDateTime refresh = settings.signsRefreshTokenExpires();
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(access >= before && access <= after);
        QVERIFY(refresh >= before && refresh <= after);
    }

    void valuesReachTheNextRun()
    {
        QCOMPARE(runChild(QStringLiteral("--write-run")), QStringList());
        const QStringList expected = {
            "2", "0", "1", "1", "1", "1", "access-token", "refresh-token",
            ACCESS_EXPIRES.toString(Qt::ISODateWithMs), REFRESH_EXPIRES.toString(Qt::ISODateWithMs),
            "0", "0", "de", "de-DE", "Анна",
        };
        QCOMPARE(runChild(QStringLiteral("--read-run")), expected);
    }

    void fileIsOwnerOnlyFromCreation()
    {
        {
            const VModuleSettings settings;
            QVERIFY(QFileInfo::exists(settingsFile()));
            QCOMPARE(fileMode(settingsFile()), mode_t(0600));
        }
        QCOMPARE(runChild(QStringLiteral("--write-run")), QStringList());
        QCOMPARE(fileMode(settingsFile()), mode_t(0600));
        QVERIFY(QFile(settingsFile()).size() > 0);
    }

    void existingFileIsNarrowedToOwner()
    {
        writeTestFile(settingsFile(), "[General]\nuser_name=Olga\n");
        QVERIFY(QFile::setPermissions(settingsFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        const VModuleSettings settings;
        QCOMPARE(settings.userName(), QStringLiteral("Olga"));
        QCOMPARE(QFile::permissions(settingsFile()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    }

    void sameValueTwiceLeavesTheFileAsAfterTheFirst()
    {
        {
            VModuleSettings settings;
            settings.setTranslationLanguageCode(QStringLiteral("de"));
            settings.sync();
        }
        QFile first(settingsFile());
        QVERIFY(first.open(QIODevice::ReadOnly));
        const QByteArray afterFirst = first.readAll();
        first.close();
        {
            VModuleSettings settings;
            settings.setTranslationLanguageCode(QStringLiteral("de"));
            settings.sync();
        }
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), afterFirst);
    }

    void storedValuesOfAnotherType()
    {
        writeTestFile(settingsFile(), "[General]\nfont_scale=large\nsigns_access_token_expires=soon\n");
        const VModuleSettings settings;
        QCOMPARE(settings.fontScale(), 0.0);
        QVERIFY(!settings.signsAccessTokenExpires().isValid());
    }
};

int main(int argc, char *argv[])
{
    // The store lives in Qt's native settings file of the application: point the user's
    // configuration directory at a folder of this test before anything reads it.
    // The runs started by the test inherit it.
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool childRun = mode.startsWith(QLatin1String("--")) && mode.endsWith(QLatin1String("-run"));
    static QTemporaryDir configHome;
    if (!childRun)
        qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvaro"));
    QCoreApplication::setApplicationName(QStringLiteral("pelmora"));
    if (mode == QLatin1String("--write-run")) {
        writeRun();
        return 0;
    }
    if (mode == QLatin1String("--read-run")) {
        QTextStream(stdout) << readRun().join(QLatin1Char('\n')) << '\n';
        return 0;
    }
    TstModuleSettings test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_module_settings.moc"
