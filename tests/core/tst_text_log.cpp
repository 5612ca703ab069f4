#include "v_text_log.h"

#include "log_capture.h"
#include "private_devices.h"
#include "small_disk.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

class TstTextLog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    const QDateTime start{QDate(2026, 12, 16), QTime(15, 7, 9)};

    QByteArray contents() const
    {
        QFile file(dir.filePath(QStringLiteral("2026-12-16T15:07:09.txt")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

private Q_SLOTS:
    void init()
    {
        QFile::remove(dir.filePath(QStringLiteral("2026-12-16T15:07:09.txt")));
    }

    void fileName_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("name");
        QTest::newRow("morning") << QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)) << "2026-01-02T03:04:05.txt";
        QTest::newRow("afternoon, 24-hour clock") << QDateTime(QDate(2026, 12, 16), QTime(15, 7, 9)) << "2026-12-16T15:07:09.txt";
        QTest::newRow("midnight") << QDateTime(QDate(2027, 10, 31), QTime(0, 0, 0)) << "2027-10-31T00:00:00.txt";
    }

    void fileName()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, name);
        QCOMPARE(VTextLog::fileName(time), name);
    }

    void linesAreUtf8AndFlushedOneByOne()
    {
        VTextLog log;
        log.open(dir.path(), start);
        QVERIFY(log.isOpen());
        log.writeLine(QStringLiteral("Привет мир."));
        // Flushed at once: another reader sees the line while the log is still open.
        QCOMPARE(contents(), QByteArray("Привет мир.\n"));
        log.writeLine(QStringLiteral("+Добрый день"));
        log.writeLine(QStringLiteral("two\nlines"));
        log.writeLine(QString());
        QCOMPARE(contents(), QByteArray("Привет мир.\n+Добрый день\ntwo\nlines\n\n"));
    }

    void earlierRunOfTheSameSecondIsKept()
    {
        {
            VTextLog earlier;
            earlier.open(dir.path(), start);
            earlier.writeLine(QStringLiteral("earlier run"));
        }
        VTextLog later;
        later.open(dir.path(), start);
        later.writeLine(QStringLiteral("later run"));
        QCOMPARE(contents(), QByteArray("earlier run\nlater run\n"));
    }

    void missingDirectoryLosesLinesSilently()
    {
        const QString missing = dir.filePath(QStringLiteral("no/such/dir"));
        VTextLog log;
        log.open(missing, start);
        QVERIFY(!log.isOpen());
        log.writeLine(QStringLiteral("lost"));
        QVERIFY(!QDir(missing).exists());
    }

    // A disk that fills and is emptied again: each line that fails is lost with one warning, a
    // line cut short stays as it is, and once there is room the log goes on, each line on a line
    // of its own.
    void diskThatFillsAndEmpties()
    {
        SmallDisk disk(dir.filePath(QStringLiteral("disk-XXXXXX")), "64k");
        QVERIFY2(disk.isMounted(), qPrintable(disk.error()));
        const LogCapture log;
        VTextLog textLog;
        textLog.open(disk.path(), start);
        textLog.writeLine(QStringLiteral("первая"));
        QVERIFY(disk.fill());

        // More than the room left in the log's last block: its beginning reaches the file.
        const QString longLine(6000, QLatin1Char('x'));
        textLog.writeLine(longLine);
        QCOMPARE(log.messages(QtWarningMsg).size(), 1);
        // No room at all: nothing of it reaches the file.
        textLog.writeLine(QStringLiteral("третья"));
        QCOMPARE(log.messages(QtWarningMsg).size(), 2);
        QVERIFY(textLog.isOpen());

        disk.empty();
        textLog.writeLine(QStringLiteral("четвёртая"));
        textLog.writeLine(QStringLiteral("пятая"));
        QVERIFY(textLog.isOpen());
        const QStringList warnings = log.messages(QtWarningMsg);
        QCOMPARE(warnings.size(), 2);
        for (const QString &warning : warnings)
            QCOMPARE(warning, QStringLiteral("Text log: a line could not be written and is lost: No space left on device"));

        QFile file(disk.filePath(VTextLog::fileName(start)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(0), QStringLiteral("первая"));
        QVERIFY2(!lines.at(1).isEmpty() && longLine.startsWith(lines.at(1)) && lines.at(1).size() < longLine.size(),
                 qPrintable(QString::number(lines.at(1).size())));
        QCOMPARE(lines.mid(2), (QStringList{QStringLiteral("четвёртая"), QStringLiteral("пятая"), QString()}));
    }

    // No file anywhere (the working directory included), and no line kept for a later open.
    void neverOpenedLogWritesNothing()
    {
        QTemporaryDir workingDirectory;
        QVERIFY(workingDirectory.isValid());
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(workingDirectory.path()));
        {
            VTextLog log;
            QVERIFY(!log.isOpen());
            log.writeLine(QStringLiteral("lost"));
            QVERIFY(!log.isOpen());
            QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());

            log.open(dir.path(), start);
            QVERIFY(log.isOpen());
            log.writeLine(QStringLiteral("kept"));
        }
        QVERIFY(QDir::setCurrent(previous));
        QCOMPARE(QDir(workingDirectory.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(contents(), QByteArray("kept\n"));
    }
};

PRIVATE_DEVICES_GUILESS_MAIN(TstTextLog)
#include "tst_text_log.moc"
