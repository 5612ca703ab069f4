// The network probes: the rules as a table, and the machine's own interfaces as `ip` sees them.
#include "v_network_probe.h"

#include <QProcess>
#include <QtTest>

Q_DECLARE_METATYPE(QList<VNetworkProbe::Interface>)

namespace {

VNetworkProbe::Interface interface(const QString &name, bool running, int addresses)
{
    VNetworkProbe::Interface i;
    i.name = name;
    i.running = running;
    i.addressCount = addresses;
    return i;
}

} // namespace

class TstNetworkProbe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<QList<VNetworkProbe::Interface>>("interfaces");
        QTest::addColumn<QString>("part");
        QTest::addColumn<bool>("connected");
        QTest::newRow("no interfaces") << QList<VNetworkProbe::Interface>{} << "eth" << false;
        QTest::newRow("eth0 running with an address") << QList<VNetworkProbe::Interface>{interface("eth0", true, 1)} << "eth" << true;
        QTest::newRow("eth0 down") << QList<VNetworkProbe::Interface>{interface("eth0", false, 1)} << "eth" << false;
        QTest::newRow("eth0 without an address") << QList<VNetworkProbe::Interface>{interface("eth0", true, 0)} << "eth" << false;
        QTest::newRow("ETH0 is not eth") << QList<VNetworkProbe::Interface>{interface("ETH0", true, 1)} << "eth" << false;
        QTest::newRow("veth1 counts as eth") << QList<VNetworkProbe::Interface>{interface("veth1", true, 1)} << "eth" << true;
        QTest::newRow("wlan0 is not eth") << QList<VNetworkProbe::Interface>{interface("wlan0", true, 1)} << "eth" << false;
        QTest::newRow("wlan0 for wlan") << QList<VNetworkProbe::Interface>{interface("lo", true, 2), interface("wlan0", true, 1)}
                                        << "wlan" << true;
        QTest::newRow("any of several") << QList<VNetworkProbe::Interface>{interface("eth0", false, 1), interface("eth1", true, 2)}
                                        << "eth" << true;
    }

    void rules()
    {
        QFETCH(QList<VNetworkProbe::Interface>, interfaces);
        QFETCH(QString, part);
        QFETCH(bool, connected);
        QCOMPARE(VNetworkProbe::anyConnected(interfaces, part), connected);
    }

    // The platform's list holds the loopback interface, running with its address.
    void machineInterfaces()
    {
        const QList<VNetworkProbe::Interface> interfaces = VNetworkProbe::interfaces();
        const auto loopback = std::find_if(interfaces.begin(), interfaces.end(),
                                           [](const VNetworkProbe::Interface &i) { return i.name == QLatin1String("lo"); });
        QVERIFY(loopback != interfaces.end());
        QVERIFY(loopback->running);
        QVERIFY(loopback->addressCount > 0);
        QVERIFY(VNetworkProbe::anyConnected(interfaces, QStringLiteral("lo")));
    }
};

QTEST_GUILESS_MAIN(TstNetworkProbe)
#include "tst_network_probe.moc"
