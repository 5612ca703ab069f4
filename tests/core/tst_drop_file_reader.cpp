// The drop files' reader on real files: what it takes of a file, when it warns, and when it
// finds the file it read before.
#include "log_capture.h"
#include "test_files.h"
#include "v_drop_file_reader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>

namespace {

constexpr int MAX = int(VDropFileReader::MAX_BYTES);

// A file's modification time moved on, as a writer that rewrites it in place leaves it even
// within one tick of the file system's clock.
void touchLater(const QString &path)
{
    struct stat status {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &status) == 0);
    const timeval times[2] = {{status.st_atime + 1, 0}, {status.st_mtime + 1, 0}};
    QVERIFY(::utimes(QFile::encodeName(path).constData(), times) == 0);
}

} // namespace

class TstDropFileReader : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    QString path() const { return dir.filePath(QStringLiteral("sos.txt")); }

    // Written under another name and renamed into place, as writers of drop files do.
    void dropFile(const QByteArray &content)
    {
        writeTestFile(dir.filePath(QStringLiteral("staging")), content);
        QVERIFY(::rename(QFile::encodeName(dir.filePath(QStringLiteral("staging"))).constData(),
                         QFile::encodeName(path()).constData()) == 0);
    }

private Q_SLOTS:
    void init() { QFile::remove(path()); }

    void content_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("cut");
        const QByteArray zhe = QStringLiteral("ж").toUtf8();
        QTest::newRow("a line with its line break") << QByteArray("Пожар!\n") << QStringLiteral("Пожар!\n") << false;
        QTest::newRow("text ends at a NUL") << QByteArray("раз\0два", 13) << QStringLiteral("раз") << false;
        QTest::newRow("empty") << QByteArray() << QString() << false;
        // the bound
        QTest::newRow("exactly the bound") << QByteArray(MAX, 'a') << QString(MAX, QLatin1Char('a')) << false;
        QTest::newRow("one byte more") << QByteArray(MAX + 1, 'a') << QString(MAX, QLatin1Char('a')) << true;
        QTest::newRow("NUL just past the bound") << QByteArray(MAX, 'a') + QByteArray(1, '\0') + "b"
                                                 << QString(MAX, QLatin1Char('a')) << false;
        QTest::newRow("NUL within the bound, more after it") << QByteArray(10, 'a') + QByteArray(1, '\0') + QByteArray(MAX, 'b')
                                                             << QString(10, QLatin1Char('a')) << false;
        QTest::newRow("bound inside a character") << "x" + zhe.repeated(MAX)
                                                  << QStringLiteral("x") + QStringLiteral("ж").repeated(MAX / 2 - 1) << true;
        QTest::newRow("bound behind a character") << zhe.repeated(MAX) << QStringLiteral("ж").repeated(MAX / 2) << true;
    }

    void content()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, text);
        QFETCH(bool, cut);
        dropFile(file);
        const LogCapture log;
        VDropFileReader reader;
        QCOMPARE(reader.read(path()).text, text);
        const QStringList warning = {QStringLiteral("Drop file longer than 65536 bytes, only its beginning is shown: ") + path()};
        QCOMPARE(log.messages(), cut ? warning : QStringList());
        // The file stays: read again, it is not warned about again.
        QCOMPARE(reader.read(path()).text, text);
        QCOMPARE(log.messages(), cut ? warning : QStringList());
    }

    // Each step is one read after a change of the file; "unchanged" only where nothing happened.
    void sameFile_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("nothing") << "nothing" << true;
        QTest::newRow("rewritten in place, same text") << "rewritten" << false;
        QTest::newRow("another file, same text") << "renamed" << false;
        QTest::newRow("removed, then the same text again") << "removed" << false;
        QTest::newRow("emptied, then the same text again") << "emptied" << false;
    }

    void sameFile()
    {
        QFETCH(QString, change);
        QFETCH(bool, unchanged);
        const QByteArray text = "Пожар!\n";
        dropFile(text);
        VDropFileReader reader;
        QVERIFY(!reader.read(path()).unchanged);
        if (change == QLatin1String("rewritten")) {
            writeTestFile(path(), text);
            touchLater(path());
        } else if (change == QLatin1String("renamed")) {
            dropFile(text);
        } else if (change == QLatin1String("removed")) {
            QFile::remove(path());
            QCOMPARE(reader.read(path()).text, QString());
            dropFile(text);
        } else if (change == QLatin1String("emptied")) {
            writeTestFile(path(), QByteArray());
            touchLater(path());
            QCOMPARE(reader.read(path()).text, QString());
            writeTestFile(path(), text);
            touchLater(path());
        }
        const VDropFileReader::Content content = reader.read(path());
        QCOMPARE(content.text, QString::fromUtf8(text));
        QCOMPARE(content.unchanged, unchanged);
        QVERIFY(reader.read(path()).unchanged);
    }

    // A FIFO in the file's place is skipped at once, warned about once while it stays, and again
    // when another one takes its place.
    void notARegularFile()
    {
        const LogCapture log;
        VDropFileReader reader;
        QVERIFY(::mkfifo(QFile::encodeName(path()).constData(), 0600) == 0);
        for (int poll = 0; poll < 5; ++poll)
            QCOMPARE(reader.read(path()).text, QString());
        const QString warning = QStringLiteral("Drop file is not a regular file, skipped: ") + path();
        QCOMPARE(log.messages(), QStringList{warning});
        QFile::remove(path());
        QCOMPARE(reader.read(path()).text, QString());
        QVERIFY(::mkfifo(QFile::encodeName(path()).constData(), 0600) == 0);
        QCOMPARE(reader.read(path()).text, QString());
        QCOMPARE(log.messages(), (QStringList{warning, warning}));
        QFile::remove(path());
    }
};

QTEST_GUILESS_MAIN(TstDropFileReader)
#include "tst_drop_file_reader.moc"
