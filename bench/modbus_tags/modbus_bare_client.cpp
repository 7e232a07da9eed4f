// The floor under the Modbus client figures: one TCP connection, one holding-register read
// request written, its reply read, again, with nothing else around it (no event loop, no
// tags, no log). Started by bench_modbus_tags in place of the program, with the program's
// arguments; it takes "Ip" and "Port" of the configuration's only connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int file_at = int(args.indexOf(QStringLiteral("--file")));
    if (file_at < 0 || file_at + 1 >= args.size())
        return 2;
    QFile file(args.at(file_at + 1));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    if (config.size() != 1)
        return 2;
    const QJsonObject settings = config.begin()->toObject().value(QStringLiteral("CustomData")).toObject();
    const int port = settings.value(QStringLiteral("Port")).toString().toInt();

    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    if (socket_fd < 0 || inet_pton(AF_INET, qPrintable(settings.value(QStringLiteral("Ip")).toString()), &address.sin_addr) != 1
        || ::connect(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 3;
    const int one = 1;
    setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (quint16 transaction = 0;; ++transaction) {
        const unsigned char request[12] = {quint8(transaction >> 8), quint8(transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        if (::write(socket_fd, request, sizeof request) != ssize_t(sizeof request))
            return 4;
        pollfd readable{socket_fd, POLLIN, 0};
        unsigned char reply[260];
        if (::poll(&readable, 1, 3000) != 1 || ::read(socket_fd, reply, sizeof reply) <= 0)
            return 4;
    }
}
