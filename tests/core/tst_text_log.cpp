#include "v_text_log.h"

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

QTEST_GUILESS_MAIN(TstTextLog)
#include "tst_text_log.moc"
