#include "plot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kWidth = 1200;
constexpr int kPanelHeight = 230;
constexpr int kLeft = 70, kRight = 20, kTop = 34, kBottom = 30;
constexpr double kFloorDb = -60.0;  // the bottom of each panel
constexpr int kWindowMs = 50;       // one level value per window

QPainterPath levelPath(const std::vector<double>& levels, const QRectF& area, double seconds) {
    QPainterPath path;
    for (size_t i = 0; i < levels.size(); ++i) {
        const double t = (i + 0.5) * kWindowMs / 1000.0;
        const double db = std::clamp(std::isfinite(levels[i]) ? levels[i] : kFloorDb, kFloorDb, 0.0);
        const QPointF p(area.left() + area.width() * t / seconds,
                        area.top() + area.height() * (db / kFloorDb));
        if (i == 0) path.moveTo(p);
        else path.lineTo(p);
    }
    return path;
}

}  // namespace

bool writePlot(const std::string& path, const std::vector<Speaker>& speakers, double ceilingDbfs) {
    int argc = 1;
    char name[] = "calmcrest-audition";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);  // fonts need an application, even offscreen

    const int height = static_cast<int>(speakers.size()) * kPanelHeight + 40;
    QImage image(kWidth, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    long longest = 1;
    for (const auto& s : speakers) longest = std::max(longest, s.frames());
    const double seconds = double(longest) / kClientRate;
    const int window = kClientRate * kWindowMs / 1000;

    painter.setPen(Qt::black);
    QFont title = painter.font();
    title.setPointSize(11);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRectF(kLeft, 6, kWidth - kLeft - kRight, 24), Qt::AlignLeft,
                     QString("Calmcrest: peak level per %1 ms, before (grey) and after (blue); "
                             "ceiling %2 dBFS (red)")
                         .arg(kWindowMs)
                         .arg(ceilingDbfs));
    QFont normal = painter.font();
    normal.setPointSize(9);
    normal.setBold(false);

    for (size_t k = 0; k < speakers.size(); ++k) {
        const Speaker& s = speakers[k];
        const QRectF area(kLeft, 40 + k * kPanelHeight + kTop, kWidth - kLeft - kRight,
                          kPanelHeight - kTop - kBottom);
        painter.setFont(normal);
        painter.setPen(QPen(QColor(225, 225, 225), 1));
        for (double db = 0; db >= kFloorDb; db -= 10) {
            const double y = area.top() + area.height() * (db / kFloorDb);
            painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
            painter.setPen(Qt::black);
            painter.drawText(QRectF(0, y - 8, kLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
                             QString::number(db));
            painter.setPen(QPen(QColor(225, 225, 225), 1));
        }
        const int step = seconds > 60 ? 10 : seconds > 20 ? 5 : 1;
        for (int t = 0; t <= seconds; t += step) {
            const double x = area.left() + area.width() * t / seconds;
            painter.setPen(Qt::black);
            painter.drawText(QRectF(x - 20, area.bottom() + 4, 40, 16), Qt::AlignHCenter,
                             QString("%1 s").arg(t));
        }
        painter.setPen(Qt::black);
        QFont bold = normal;
        bold.setBold(true);
        painter.setFont(bold);
        painter.drawText(QRectF(area.left(), area.top() - 22, area.width(), 18), Qt::AlignLeft,
                         QString::fromStdString(s.name));
        painter.setFont(normal);
        painter.drawRect(area);

        painter.setPen(QPen(QColor(150, 150, 150), 1.2));
        painter.drawPath(levelPath(windowPeaksDbfs(s.input, s.channels, window), area, seconds));
        painter.setPen(QPen(QColor(30, 90, 200), 1.6));
        painter.drawPath(levelPath(windowPeaksDbfs(s.output, s.channels, window), area, seconds));
        const double y = area.top() + area.height() * (ceilingDbfs / kFloorDb);
        painter.setPen(QPen(QColor(220, 30, 30), 1.5, Qt::DashLine));
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    painter.end();
    return image.save(QString::fromStdString(path), "PNG");
}
