// The USB log's choice of volume and its file on a real directory.
#include "log_capture.h"
#include "private_devices.h"
#include "small_disk.h"
#include "test_files.h"
#include "v_usb_log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

namespace {

constexpr qint64 MIB = 1024 * 1024;

VUsbLog::Volume volume(const QString &root, qint64 total, qint64 available, bool readOnly = false,
                       bool ready = true, bool systemRoot = false)
{
    VUsbLog::Volume v;
    v.rootPath = root;
    v.bytesTotal = total;
    v.bytesAvailable = available;
    v.readOnly = readOnly;
    v.ready = ready;
    v.systemRoot = systemRoot;
    return v;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

Q_DECLARE_METATYPE(QList<VUsbLog::Volume>)

class TstUsbLog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir stick;

    QString logFile() const { return stick.filePath(VUsbLog::fileName(42, QDate(2025, 5, 1))); }

private Q_SLOTS:
    void init() { QFile::remove(logFile()); }

    void choiceOfVolume_data()
    {
        QTest::addColumn<QList<VUsbLog::Volume>>("volumes");
        QTest::addColumn<QString>("chosen");
        const VUsbLog::Volume stick8g = volume("/media/stick", 8000 * MIB, 7000 * MIB);
        QTest::newRow("no volume") << QList<VUsbLog::Volume>{} << QString();
        QTest::newRow("writable 8 GB stick under /media") << QList<VUsbLog::Volume>{stick8g} << "/media/stick";
        QTest::newRow("128 MiB stick") << QList<VUsbLog::Volume>{volume("/media/small", 128 * MIB, 100 * MIB)} << QString();
        QTest::newRow("exactly 256 MiB") << QList<VUsbLog::Volume>{volume("/media/edge", 256 * MIB, 100 * MIB)} << QString();
        QTest::newRow("read-only stick") << QList<VUsbLog::Volume>{volume("/media/ro", 8000 * MIB, 7000 * MIB, true)} << QString();
        QTest::newRow("full stick") << QList<VUsbLog::Volume>{volume("/media/full", 8000 * MIB, 0)} << QString();
        QTest::newRow("not ready") << QList<VUsbLog::Volume>{volume("/media/busy", 8000 * MIB, 7000 * MIB, false, false)} << QString();
        QTest::newRow("outside /media") << QList<VUsbLog::Volume>{volume("/mnt/stick", 8000 * MIB, 7000 * MIB)} << QString();
        QTest::newRow("the system's root volume") << QList<VUsbLog::Volume>{volume("/media", 8000 * MIB, 7000 * MIB, false, true, true)} << QString();
        QTest::newRow("prefix test on the text") << QList<VUsbLog::Volume>{volume("/mediastick", 8000 * MIB, 7000 * MIB)} << "/mediastick";
        QTest::newRow("first fit in list order")
            << QList<VUsbLog::Volume>{volume("/", 8000 * MIB, 7000 * MIB, false, true, true), volume("/media/small", 128 * MIB, 1),
                                      stick8g, volume("/media/second", 8000 * MIB, 7000 * MIB)}
            << "/media/stick";
    }

    void choiceOfVolume()
    {
        QFETCH(QList<VUsbLog::Volume>, volumes);
        QFETCH(QString, chosen);
        QCOMPARE(VUsbLog::suitableVolume(volumes), chosen);
    }

    void fileName()
    {
        QCOMPARE(VUsbLog::fileName(42, QDate(2025, 5, 1)), QStringLiteral("Mirelo #42_2025-05-01.txt"));
        QCOMPARE(VUsbLog::fileName(0, QDate(2026, 12, 31)), QStringLiteral("Mirelo #0_2026-12-31.txt"));
    }

    void appending()
    {
        VUsbLog::append(logFile(), QStringLiteral("+Добрый день"));
        VUsbLog::append(logFile(), QStringLiteral("++два плюса"));
        VUsbLog::append(logFile(), QStringLiteral("Первая строка\nвторая"));
        VUsbLog::append(logFile(), QString());
        QCOMPARE(QString::fromUtf8(contentOf(logFile())),
                 QStringLiteral("Добрый день\n+два плюса\nПервая строка\nвторая\n\n"));
    }

    // A device whose locale is not UTF-8 must not turn Cyrillic into question marks.
    void utf8WhateverTheLocale()
    {
        QTextCodec *const before = QTextCodec::codecForLocale();
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
        VUsbLog::append(logFile(), QStringLiteral("Привет"));
        VUsbLog::removeLastLine(logFile());
        VUsbLog::append(logFile(), QStringLiteral("Мир"));
        VUsbLog::append(logFile(), QStringLiteral("Да"));
        VUsbLog::removeLastLine(logFile());
        QTextCodec::setCodecForLocale(before);
        QCOMPARE(contentOf(logFile()), QStringLiteral("Мир\n").toUtf8());
    }

    void removingTheLastLine_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("three lines") << QByteArray("раз\nдва\nтри\n") << QByteArray("раз\nдва\n");
        QTest::newRow("one line") << QByteArray("раз\n") << QByteArray();
        QTest::newRow("empty file") << QByteArray() << QByteArray();
        QTest::newRow("one character") << QByteArray("\n") << QByteArray();
        QTest::newRow("last line without its break") << QByteArray("раз\nдва") << QByteArray("раз\n");
        QTest::newRow("empty last line") << QByteArray("раз\n\n") << QByteArray("раз\n");
    }

    void removingTheLastLine()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        writeTestFile(logFile(), before);
        VUsbLog::removeLastLine(logFile());
        QCOMPARE(contentOf(logFile()), after);
    }

    void removingFromAMissingFileLeavesAnEmptyOne()
    {
        VUsbLog::removeLastLine(logFile());
        QCOMPARE(contentOf(logFile()), QByteArray());
    }

    // A text with an inner line break is two lines; removing the last line takes its second half.
    void innerLineBreak()
    {
        VUsbLog::append(logFile(), QStringLiteral("раз"));
        VUsbLog::append(logFile(), QStringLiteral("два\nтри"));
        VUsbLog::removeLastLine(logFile());
        QCOMPARE(QString::fromUtf8(contentOf(logFile())), QStringLiteral("раз\nдва\n"));
    }

    // Each day has its own file, named after that day: the line of the evening before stays in
    // its file when the morning's last line is removed, and the morning's file starts empty.
    void dayBoundary_data()
    {
        QTest::addColumn<QDate>("evening");
        QTest::addColumn<QString>("eveningName");
        QTest::addColumn<QString>("morningName");
        QTest::newRow("next day") << QDate(2025, 5, 1) << "Mirelo #42_2025-05-01.txt" << "Mirelo #42_2025-05-02.txt";
        QTest::newRow("next month") << QDate(2025, 4, 30) << "Mirelo #42_2025-04-30.txt" << "Mirelo #42_2025-05-01.txt";
        QTest::newRow("next year") << QDate(2025, 12, 31) << "Mirelo #42_2025-12-31.txt" << "Mirelo #42_2026-01-01.txt";
        QTest::newRow("leap day") << QDate(2028, 2, 28) << "Mirelo #42_2028-02-28.txt" << "Mirelo #42_2028-02-29.txt";
        QTest::newRow("after the leap day") << QDate(2028, 2, 29) << "Mirelo #42_2028-02-29.txt" << "Mirelo #42_2028-03-01.txt";
    }

    void dayBoundary()
    {
        QFETCH(QDate, evening);
        QFETCH(QString, eveningName);
        QFETCH(QString, morningName);
        QCOMPARE(VUsbLog::fileName(42, evening), eveningName);
        QCOMPARE(VUsbLog::fileName(42, evening.addDays(1)), morningName);

        QTemporaryDir volume;
        QVERIFY(volume.isValid());
        const QString eveningFile = volume.filePath(VUsbLog::fileName(42, evening));
        const QString morningFile = volume.filePath(VUsbLog::fileName(42, evening.addDays(1)));
        VUsbLog::append(eveningFile, QStringLiteral("вечер"));
        VUsbLog::append(morningFile, QStringLiteral("утро"));
        QCOMPARE(QString::fromUtf8(contentOf(morningFile)), QStringLiteral("утро\n"));
        VUsbLog::removeLastLine(morningFile);
        VUsbLog::removeLastLine(morningFile);
        QCOMPARE(QString::fromUtf8(contentOf(eveningFile)), QStringLiteral("вечер\n"));
        QCOMPARE(contentOf(morningFile), QByteArray());
        QCOMPARE(QDir(volume.path()).entryList(QDir::Files), QStringList({eveningName, morningName}));
    }

    // A stick that fills and gets room again: each line that fails is lost with one warning, and
    // the first line written afterwards does not run on from one that was cut short.
    void stickThatFillsAndEmpties()
    {
        SmallDisk disk(stick.filePath(QStringLiteral("disk-XXXXXX")), "64k");
        QVERIFY2(disk.isMounted(), qPrintable(disk.error()));
        const QString file = disk.filePath(VUsbLog::fileName(42, QDate(2025, 5, 1)));
        const LogCapture log;
        VUsbLog::append(file, QStringLiteral("первая"));
        QVERIFY(disk.fill());

        // More than the room left in the file's last block: its beginning reaches the file.
        const QString longLine(6000, QLatin1Char('x'));
        VUsbLog::append(file, longLine);
        QCOMPARE(log.messages(QtWarningMsg).size(), 1);
        VUsbLog::append(file, QStringLiteral("третья"));
        QCOMPARE(log.messages(QtWarningMsg).size(), 2);

        disk.empty();
        VUsbLog::append(file, QStringLiteral("+четвёртая"));
        VUsbLog::append(file, QStringLiteral("пятая"));
        const QStringList warnings = log.messages(QtWarningMsg);
        QCOMPARE(warnings.size(), 2);
        for (const QString &warning : warnings)
            QCOMPARE(warning, QStringLiteral("USB log: a line could not be written and is lost: No space left on device"));
        const QStringList lines = QString::fromUtf8(contentOf(file)).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(0), QStringLiteral("первая"));
        QVERIFY2(!lines.at(1).isEmpty() && longLine.startsWith(lines.at(1)) && lines.at(1).size() < longLine.size(),
                 qPrintable(QString::number(lines.at(1).size())));
        QCOMPARE(lines.mid(2), (QStringList{QStringLiteral("четвёртая"), QStringLiteral("пятая"), QString()}));
    }

    void unwritablePathLosesTheLineQuietly()
    {
        VUsbLog::append(stick.filePath(QStringLiteral("no/such/dir/log.txt")), QStringLiteral("раз"));
        VUsbLog::removeLastLine(stick.filePath(QStringLiteral("no/such/dir/log.txt")));
        QVERIFY(!QFile::exists(stick.filePath(QStringLiteral("no/such/dir/log.txt"))));
    }
};

PRIVATE_DEVICES_GUILESS_MAIN(TstUsbLog)
#include "tst_usb_log.moc"
