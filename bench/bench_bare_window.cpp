// The floor of the start-up benchmark: a Qt Quick window brought up as the program brings up
// its own (high-DPI attribute, a QQuickView sized to the screen, shown full screen), with the
// scene file given as the only argument instead of the program's controller and scene.
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QUrl>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: bench_bare_window <scene.qml>\n");
        return 1;
    }
    QQuickView view;
    QObject::connect(view.engine(), &QQmlEngine::quit, &view, &QWindow::close);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl::fromLocalFile(arguments.at(1)));
    if (const QScreen *screen = view.screen())
        view.setGeometry(screen->geometry());
    view.showFullScreen();
    return QGuiApplication::exec();
}
