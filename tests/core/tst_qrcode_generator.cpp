#include "qr_decode.h"
#include "test_files.h"
#include "v_qrcode_generator.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>


namespace {

QString codePath()
{
    return QDir::tempPath() + QStringLiteral("/code.png");
}

} // namespace

class TstQRCodeGenerator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void link_data()
    {
        QTest::addColumn<unsigned>("deviceId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("query");
        QTest::newRow("letters and digits") << 7u << "guest42" << "id=7&password=guest42";
        QTest::newRow("ampersand") << 7u << "a&b" << "id=7&password=a%26b";
        QTest::newRow("reserved characters") << 12u << "p w#+=?%" << "id=12&password=p%20w%23%2B%3D%3F%25";
        QTest::newRow("Cyrillic as UTF-8") << 3u << "ё" << "id=3&password=%D1%91";
        QTest::newRow("empty password") << 0u << "" << "id=0&password=";
    }

    void link()
    {
        QFETCH(unsigned, deviceId);
        QFETCH(QString, password);
        QFETCH(QString, query);
        QCOMPARE(VQRCodeGenerator::chatUrl(deviceId, password),
                 QStringLiteral("https://") + QLatin1String(VQRCodeGenerator::CHAT_PAGE_HOST) +
                     QStringLiteral("/chat?") + query);
    }

    void imageDecodesToTheLink_data()
    {
        QTest::addColumn<unsigned>("deviceId");
        QTest::addColumn<QString>("password");
        QTest::newRow("device 7, password with &") << 7u << "guest&42";
        QTest::newRow("too long for version 1") << 4294967295u << QString(120, QLatin1Char('x'));
    }

    void imageDecodesToTheLink()
    {
        QFETCH(unsigned, deviceId);
        QFETCH(QString, password);
        const QString path = VQRCodeGenerator::generateChatUrlCode(deviceId, password);
        QCOMPARE(path, codePath());
        QCOMPARE(fileMode(path), mode_t(0600));

        const QImage image(path);
        QCOMPARE(image.size(), QSize(512, 512));
        QCOMPARE(image.format(), QImage::Format_Grayscale8);
        // Black modules on white, nothing in between, and no quiet zone: the finder pattern's
        // dark corner is the image's corner.
        QCOMPARE(qGray(image.pixel(0, 0)), 0);
        for (int y = 0; y < image.height(); y += 7) {
            for (int x = 0; x < image.width(); x += 7) {
                const int grey = qGray(image.pixel(x, y));
                QVERIFY(grey == 0 || grey == 255);
            }
        }

        const QString link = decodeQrImage(path);
        QCOMPARE(link, VQRCodeGenerator::chatUrl(deviceId, password));
        const QUrlQuery query(QUrl(link).query(QUrl::FullyEncoded));
        QCOMPARE(query.queryItemValue(QStringLiteral("id")), QString::number(deviceId));
        QCOMPARE(query.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded), password);
    }

    void existingFileIsReplaced()
    {
        QFile old(codePath());
        QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        old.write("not a picture");
        old.close();
        QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        QCOMPARE(VQRCodeGenerator::generateChatUrlCode(7, QStringLiteral("guest")), codePath());
        QCOMPARE(fileMode(codePath()), mode_t(0600));
        QCOMPARE(QImage(codePath()).size(), QSize(512, 512));
    }
};

int main(int argc, char *argv[])
{
    // QDir::tempPath() follows TMPDIR: keep the guest code of this test in a folder of its own.
    static QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toUtf8());
    QCoreApplication app(argc, argv);
    TstQRCodeGenerator test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_qrcode_generator.moc"
