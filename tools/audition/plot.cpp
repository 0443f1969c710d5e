/*
 * Turns the speakers' figures into one PNG, and their loudness traces into a series and CSV text.
 * Both outputs start from loudnessSeries, which brings the traces to one bucket length so that
 * speakers can be compared bucket by bucket. writePlot settles the vertical layout before it makes
 * the image, because the height depends on the legend's rows and the number of speakers, and then
 * paints from top to bottom. The time graphs share one axis, as long as the longest recording. The
 * drawing helpers leave their pen and brush set in the painter, so the order of calls matters, and
 * Layout records positions in the image as text before it is saved.
 */
#include "plot.h"

#include "interruption.h"
#include "report.h"
#include "shown.h"
#include "temp_folder.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QFontMetricsF>
#include <QPolygonF>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr int kWidth = 1200;
constexpr int kHeader = 22;    // the speaker's name and figures
constexpr int kGap = 26;       // under a graph, for the time labels
constexpr int kPanelGap = 14;  // between panels
// Side margins and the space for the title: the graphs run from x = 70 to x = 1170, 1100 pixels
// wide, and the left margin also holds the labels of the vertical axis.
constexpr int kLeft = 70, kRight = 30, kTitle = 48;
constexpr int kCompare = 300;  // the graph of every speaker after leveling
constexpr int kLegendRow = 18;
constexpr int kChangeRow = 18, kChangePad = 6;  // the chart of integrated loudness before, after
constexpr double kFloorDb = -60.0;              // the bottom of the graphs, dBFS and LUFS
constexpr int kMostTicks = 12, kFewestTicks = 4;

const QColor kBefore(120, 120, 120), kAfter(30, 90, 200), kCeiling(220, 30, 30);

// Each graph of a speaker's panel: tall for a few speakers, lower for many, so that sixteen
// still fit a picture one scrolls through.
int stripHeight(size_t speakers) {
    // Signed arithmetic, because fewer than three speakers make the difference negative, which
    // would wrap round in size_t. Three speakers or fewer get 150 pixels, eight get 150 - 50 =
    // 100, and from eleven on it stays at 70.
    const long lower = 10 * (static_cast<long>(speakers) - 3);
    return static_cast<int>(std::clamp<long>(150 - lower, 70, 150));
}

// A colour per speaker, told apart at a glance up to sixteen: Tableau's ten and six darker ones,
// ordered so that each next colour lies as far as may be (CIEDE2000) from those before it.
QColor speakerColor(size_t k) {
    static const QColor sixteen[] = {{31, 119, 180}, {255, 127, 14},  {44, 160, 44},
                                     {214, 39, 40},  {64, 64, 0},     {227, 119, 194},
                                     {0, 0, 208},    {23, 190, 207},  {0, 80, 80},
                                     {144, 0, 96},   {188, 189, 34},  {64, 64, 80},
                                     {144, 112, 0},  {127, 127, 127}, {148, 103, 189},
                                     {140, 86, 75}};
    constexpr size_t kColors = sizeof sixteen / sizeof sixteen[0];
    if (k < kColors) return sixteen[k];
    // Past the table the hue moves on by 137 degrees per speaker and the brightness alternates, so
    // neighbours differ in both: index 16 gets hue 2192 % 360 = 32 at value 210, index 17 gets hue
    // 169 at value 150.
    return QColor::fromHsv(static_cast<int>((k * 137) % 360), 200, k % 2 ? 150 : 210);
}

QString clock(double seconds, double step) {
    if (step < 1.0) return QString::number(seconds, 'f', step < 0.1 ? 2 : 1) + " s";
    const int s = static_cast<int>(std::lround(seconds));
    return s >= 3600 ? QString("%1:%2:%3")
                           .arg(s / 3600)
                           .arg(s / 60 % 60, 2, 10, QChar('0'))
                           .arg(s % 60, 2, 10, QChar('0'))
                     : QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// An integrated loudness that is not finite stands for a recording with nothing to measure, and is
// put in words instead of as a number.
QString lufs(double v) { return std::isfinite(v) ? QString::number(v, 'f', 1) : QString("silent"); }

// The round step that puts between four and twelve ticks on the axis, whatever its length.
double tickStep(double seconds) {
    static const double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,    2,    5,    10,   15,
                                   30,   60,   120,  300, 600, 900, 1800, 3600, 7200, 14400};
    // The first step that leaves fewer than twelve intervals wins, so the table must stay in
    // rising order. For 60 s, a step of 5 gives exactly 12 and is passed over, and 10 gives 6
    // intervals, or 7 ticks with the one at zero.
    for (double s : steps)
        if (seconds / s < kMostTicks) return s;
    // Reached from 48 hours on (12 * 14400 s). The step is rounded up to whole hours: 200000 s /
    // 11 is 5.05 hours, so 6 hours, which gives 9 intervals and a bit.
    return std::ceil(seconds / (kMostTicks - 1) / 3600.0) * 3600.0;
}

// The vertical extent of a graph, in its unit, top first.
struct Range {
    // The top must be greater than the bottom, since yOf divides by their difference.
    double top, bottom;
};

// Maps a level to a pixel row, with y growing downwards. Values outside the range are pinned to
// the nearer edge, so minus infinity lands on the bottom line. In a graph 150 pixels tall from 0
// to -60, a level of -30 lies 75 pixels below the top.
double yOf(const QRectF& area, const Range& r, double db) {
    const double v = std::clamp(db, r.bottom, r.top);
    return area.top() + area.height() * (r.top - v) / (r.top - r.bottom);
}

// Tens of LU above what the graph holds, never under 0: a loudness above 0 LUFS is shown.
double topFor(double highest) {
    // 3.2 gives 10, while -5 and minus infinity (nothing measured) both give 0.
    return std::isfinite(highest) && highest > 0 ? std::ceil(highest / 10.0) * 10.0 : 0.0;
}

// Minus infinity for an empty list, which topFor turns into a top of 0.
double highestOf(const std::vector<double>& v) {
    double h = -HUGE_VAL;
    for (double x : v) h = std::max(h, x);
    return h;
}

// In each column of pixels, the band from the lowest to the highest of its buckets' highest 10 ms
// peaks, and its top edge as a line of its own: the upper envelope. On a long recording a bucket
// spans words and the pauses between them, so a column shows how loud its words peak, and a
// pause is not drawn as the bottom of the graph.
struct Band {
    // `area` is the closed outline to fill, `top` its upper edge alone, left open to be drawn as a
    // line.
    QPolygonF area, top;
};

// `seconds` is the length of the shared time axis, not of this trace, so a shorter recording ends
// part of the way across.
Band levelBand(const LevelTrace& trace, const QRectF& area, const Range& range, double seconds) {
    const auto& buckets = trace.buckets();
    const double bucket = trace.bucketSeconds();
    const int columns = static_cast<int>(area.width());
    QPolygonF top, bottom;
    for (int c = 0; c < columns; ++c) {
        const double t0 = seconds * c / columns, t1 = seconds * (c + 1) / columns;
        const long first = static_cast<long>(t0 / bucket);
        // At least one bucket per column, even when a column is narrower than a bucket: with
        // columns of 5 ms and buckets of 10 ms, two columns in a row show the same bucket instead
        // of leaving a hole.
        const long last = std::max(first + 1, static_cast<long>(std::ceil(t1 / bucket)));
        // The trace has ended, and the rest of the graph stays empty rather than showing silence.
        // The check also makes sure that the loop below reads at least one bucket, so `low` does
        // not keep its starting value.
        if (first >= static_cast<long>(buckets.size())) break;
        int16_t low = INT16_MAX, high = 0;
        for (long b = first; b < std::min<long>(last, buckets.size()); ++b) {
            low = std::min(low, buckets[b].high);
            high = std::max(high, buckets[b].high);
        }
        const double yHigh = yOf(area, range, dbfs(high)), yLow = yOf(area, range, dbfs(low));
        // Two points per column, at its left and right edge, give a staircase with a flat step for
        // each pixel instead of slopes between columns.
        top << QPointF(area.left() + c, yHigh) << QPointF(area.left() + c + 1, yHigh);
        bottom << QPointF(area.left() + c, yLow) << QPointF(area.left() + c + 1, yLow);
    }
    Band band{top, top};
    // The outline runs along the top from left to right and must come back along the bottom from
    // right to left. Without the reversal the polygon would cross itself and fill wrongly.
    std::reverse(bottom.begin(), bottom.end());
    band.area += bottom;
    return band;
}

void drawBand(QPainter& painter, const Band& band, const QColor& color) {
    QColor fill = color;
    // A translucent fill, so that where two bands overlap the one drawn first still shows through
    // the second.
    fill.setAlpha(70);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPolygon(band.area);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.0));
    painter.drawPolyline(band.top);
}

// One step per bucket; silence (below the graph) breaks the line.
void drawLoudness(QPainter& painter, const std::vector<double>& buckets, double bucketSeconds,
                  const QRectF& area, const Range& range, double seconds, const QColor& color,
                  double width = 1.6) {
    QPainterPath path;
    bool drawing = false;
    for (size_t b = 0; b < buckets.size(); ++b) {
        // Written as a negated comparison so that a NaN breaks the line too, as minus infinity
        // does.
        if (!(buckets[b] >= range.bottom)) {
            drawing = false;
            continue;
        }
        // The last bucket can reach past the end of the axis, for its length need not divide the
        // recording evenly; the cap keeps it inside the graph.
        const double x0 = area.left() + area.width() * std::min(1.0, b * bucketSeconds / seconds);
        const double x1 =
            area.left() + area.width() * std::min(1.0, (b + 1) * bucketSeconds / seconds);
        const double y = yOf(area, range, buckets[b]);
        // Going on from the previous bucket draws the upright between two steps; after a break the
        // path starts afresh, so no line crosses the silence.
        if (drawing) path.lineTo(x0, y);
        else path.moveTo(x0, y);
        path.lineTo(x1, y);
        drawing = true;
    }
    // Without this, a brush left in the painter would fill the shape under the curve.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, width));
    painter.drawPath(path);
}

// What the picture's layout is, written into it as text, so that it can be checked by its data.
class Layout {
public:
    // Keeps a reference, so the image must outlive it. What it writes reaches the file only if it
    // is set before the image is saved.
    explicit Layout(QImage& image) : image_(image) {}
    // The keys count up in the order of the calls, so moving a graph renumbers those after it. The
    // last four numbers are the top and bottom in pixels, then the range: the first graph, with a
    // range of 0 to -60, reads "all after 70 370 0 -60".
    void graph(const QString& what, const QRectF& area, const Range& r) {
        image_.setText(QString("graph %1").arg(graphs_++), QString("%1 %2 %3 %4 %5")
                                                               .arg(what)
                                                               .arg(area.top(), 0, 'f', 0)
                                                               .arg(area.bottom(), 0, 'f', 0)
                                                               .arg(r.top, 0, 'g', 4)
                                                               .arg(r.bottom, 0, 'g', 4));
    }
    // Written for the first graph alone: the others have the same left edge, width and length in
    // seconds, so their ticks fall on the same x.
    void tick(double x, const QRectF& label, const QString& text) {
        if (ticksDone_) return;
        image_.setText(QString("time tick %1").arg(ticks_++), QString("%1 %2 %3 %4")
                                                                  .arg(x, 0, 'f', 1)
                                                                  .arg(label.left(), 0, 'f', 0)
                                                                  .arg(label.right(), 0, 'f', 0)
                                                                  .arg(text));
    }
    // Closes the list once it holds a tick; drawAxes calls this after every graph, and later calls
    // change nothing.
    void ticksDone() { ticksDone_ = ticks_ > 0; }
    void set(const QString& key, const QString& value) { image_.setText(key, value); }

private:
    QImage& image_;
    int graphs_ = 0, ticks_ = 0;
    bool ticksDone_ = false;
};

// Draws the grid, the labels and the frame, and is called before the curves so that they lie on
// top. It needs `seconds` above zero, as it divides by it.
void drawAxes(QPainter& painter, const QRectF& area, const Range& range, double seconds,
              const QString& unit, Layout& layout) {
    const QPen grid(QColor(225, 225, 225), 1);
    // A label every 10 dB where the graph is tall enough, else every 20.
    const double every = area.height() / (range.top - range.bottom) * 10 >= 18 ? 10 : 20;
    // Starts at the top and steps down, with a little slack so that rounding cannot drop the
    // bottom line. Over 60 dB, 110 pixels leave 18.3 per 10 dB and get a label every 10, while 100
    // pixels leave 16.7 and get one every 20. With a top of 10 and steps of 20 the labels are 10,
    // -10, -30 and -50, and the bottom edge has none.
    for (double db = range.top; db >= range.bottom - 1e-9; db -= every) {
        const double y = yOf(area, range, db);
        painter.setPen(grid);
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(0, y - 8, kLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(db));
    }
    // The unit is written upwards along the axis by moving the origin to the middle of the graph
    // and turning the page. The time labels below need the plain coordinates again, hence the save
    // and restore.
    painter.save();
    painter.translate(12, area.center().y());
    painter.rotate(-90);
    // A low graph has room for the unit alone.
    const QString shownUnit = area.height() < 120 ? unit.section(", ", 1) : unit;
    // In the turned page the width of the box runs along the height of the graph, and the box is
    // centred on the new origin.
    painter.drawText(QRectF(-area.height() / 2, -8, area.height(), 16), Qt::AlignCenter, shownUnit);
    painter.restore();
    const double step = tickStep(seconds);
    const QFontMetricsF metrics(painter.font());
    // Each tick is computed from its index, so rounding errors do not add up over the axis, and
    // the slack keeps the tick at the very end when the length is a whole number of steps.
    for (long k = 0; k * step <= seconds + 1e-9; ++k) {
        const double t = k * step;
        const double x = area.left() + area.width() * t / seconds;
        painter.setPen(grid);
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        painter.setPen(Qt::black);
        const QString text = clock(t, step);
        // Centred under its tick, but kept inside the picture at both edges.
        const double w = metrics.horizontalAdvance(text) + 4;
        const double left = std::clamp(x - w / 2, 2.0, kWidth - 2 - w);
        const QRectF label(left, area.bottom() + 4, w, 16);
        painter.drawText(label, Qt::AlignHCenter, text);
        layout.tick(x, label, text);
    }
    layout.ticksDone();
    painter.setPen(Qt::black);
    // Drawn after the grid, whose ends it covers. It needs the painter to be without a brush, or
    // the rectangle would be filled.
    painter.drawRect(area);
}

void drawHorizontal(QPainter& painter, const QRectF& area, const Range& range, double db,
                    const QColor& color) {
    // A level outside the range is left out instead of pinned to an edge, where it would look like
    // a real value. The negated test also drops minus infinity and NaN, so a silent speaker gets
    // no line.
    if (!(db >= range.bottom && db <= range.top)) return;
    painter.setPen(QPen(color, 1.2, Qt::DashLine));
    const double y = yOf(area, range, db);
    painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
}

QString resolutionText(double seconds) {
    return seconds < 1.0 ? QString("%1 s").arg(seconds, 0, 'f', 1)
                         : QString("%1 s").arg(seconds, 0, 'g', 4);
}

// The legend's entries in rows across the picture: a colour and a name each.
struct LegendEntry {
    QString name;
    QColor color;
    QRectF box;
};

// Computes positions without painting, since the layout below the legend depends on how many rows
// it takes. Entry k belongs to speaker k.
std::vector<LegendEntry> legendFor(const std::vector<SpeakerFigures>& speakers,
                                   const QFontMetricsF& metrics, double top) {
    std::vector<LegendEntry> entries;
    double x = kLeft, y = top;
    for (size_t k = 0; k < speakers.size(); ++k) {
        const QString name = metrics.elidedText(QString::fromStdString(shown(speakers[k].name)),
                                                Qt::ElideMiddle, 220);
        // 22 pixels for the swatch and its gap, then the name, then 18 before the next entry. A
        // name is cut to 220, so an entry takes about 260 at most and four fit a row of 1100.
        const double w = 22 + metrics.horizontalAdvance(name) + 18;
        // The second condition keeps an entry too wide for any row from leaving an empty row
        // before it.
        if (x + w > kWidth - kRight && x > kLeft) {
            x = kLeft;
            y += kLegendRow;
        }
        entries.push_back({name, speakerColor(k), QRectF(x, y, w, kLegendRow)});
        x += w;
    }
    return entries;
}

// Labels at the right end of lines whose heights may lie close together: each wants to sit on
// its own line, and they are pushed apart just enough not to overlap, kept inside the graph.
std::vector<double> spreadLabels(std::vector<double> wanted, double height, double top,
                                 double bottom) {
    // Sorts indices rather than the heights, so that the result comes back in the caller's order
    // and placed[i] still belongs to wanted[i].
    std::vector<size_t> order(wanted.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return wanted[a] < wanted[b]; });
    std::vector<double> placed(wanted.size());
    // First pass, from the top: each label is centred on its line unless the one above is in the
    // way, which pushes it down.
    double next = top;
    for (size_t i : order) {
        placed[i] = std::max(wanted[i] - height / 2, next);
        next = placed[i] + height;
    }
    // Second pass, from the bottom: what was pushed past the edge is moved up, and its neighbours
    // with it as far as needed. With height 13 and bottom 369, lines at 360 and 365 first give
    // tops of 353.5 and 366.5, then 343 and 356. The labels fit as long as their heights together
    // do not exceed bottom - top.
    double last = bottom;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        placed[*it] = std::min(placed[*it], last - height);
        last = placed[*it];
    }
    return placed;
}

// The aims of the speakers' ceilings, each once.
std::vector<double> aimsOf(const std::vector<SpeakerFigures>& speakers, const PlotMarks& marks) {
    // With the aim 13 LU below, a ceiling of -10 dBFS gives an aim of -23 LUFS. Speakers with the
    // same ceiling share one line, and the comparison allows for rounding. The list is empty when
    // no aim was given.
    std::vector<double> aims;
    if (!marks.aimBelowCeilingLu) return aims;
    for (const auto& s : speakers) {
        const double aim = s.ceilingDbfs - *marks.aimBelowCeilingLu;
        if (std::none_of(aims.begin(), aims.end(),
                         [&](double a) { return std::fabs(a - aim) < 1e-6; }))
            aims.push_back(aim);
    }
    return aims;
}

// Counts the speakers with a measurable integrated loudness, after leveling when `output` is true,
// before it otherwise.
int countFinite(const std::vector<SpeakerFigures>& speakers, bool output) {
    int n = 0;
    for (const auto& s : speakers)
        n += std::isfinite(output ? s.out.integratedLufs : s.in.integratedLufs);
    return n;
}

}  // namespace

// Finds the coarsest bucket among all the traces and brings the others to it, as the longest
// recording may have needed longer buckets than the rest. Entry k of each list in the result
// belongs to speakers[k].
LoudnessSeries loudnessSeries(const std::vector<SpeakerFigures>& speakers) {
    long steps = 1;
    for (const auto& s : speakers)
        steps = std::max({steps, s.inLoudness.stepsPerBucket(), s.outLoudness.stepsPerBucket(),
                          s.inSpeech.stepsPerBucket(), s.outSpeech.stepsPerBucket()});
    LoudnessSeries series;
    series.bucketSeconds = double(steps) * LoudnessTrace::kStepSeconds;
    // The trace is taken by value on purpose: coarsening changes it, and the speaker's own figures
    // must stay as they were.
    auto add = [steps](std::vector<std::vector<double>>& to, LoudnessTrace trace) {
        trace.coarsen(steps);
        to.push_back(trace.buckets());
    };
    for (const auto& s : speakers) {
        add(series.in, s.inLoudness);
        add(series.out, s.outLoudness);
        add(series.speechIn, s.inSpeech);
        add(series.speechOut, s.outSpeech);
    }
    return series;
}

std::string loudnessSeriesCsv(const std::vector<SpeakerFigures>& speakers) {
    const LoudnessSeries series = loudnessSeries(speakers);
    // Two decimals, or the fixed text "-inf" for anything not finite, so that the columns do not
    // depend on how the C library spells infinity.
    auto number = [](double v) {
        char text[32];
        if (std::isfinite(v)) std::snprintf(text, sizeof text, "%.2f", v);
        else std::snprintf(text, sizeof text, "-inf");
        return std::string(text);
    };
    // Traces may differ in length; a bucket past the end of one reads as silence instead of out of
    // bounds.
    auto at = [](const std::vector<double>& v, size_t b) {
        return b < v.size() ? v[b] : -HUGE_VAL;
    };
    std::string csv =
        "speaker,start_s,end_s,in_short_term_lufs,out_short_term_lufs,in_speech_lufs,"
        "out_speech_lufs\n";
    for (size_t k = 0; k < speakers.size(); ++k) {
        std::string name = speakers[k].name;
        // A name holding a comma, a quote or a line break would split the row, so it is put in
        // quotes with its own quotes doubled: Ann, "B" becomes "Ann, ""B""".
        if (name.find_first_of(",\"\r\n") != std::string::npos) {
            std::string quoted = "\"";
            for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            name = quoted + "\"";
        }
        // The rows go as far as the longer of the two short-term traces, before or after leveling.
        const size_t n = std::max(series.in[k].size(), series.out[k].size());
        for (size_t b = 0; b < n; ++b)
            csv += name + "," + number(b * series.bucketSeconds) + "," +
                   number((b + 1) * series.bucketSeconds) + "," + number(at(series.in[k], b)) +
                   "," + number(at(series.out[k], b)) + "," + number(at(series.speechIn[k], b)) +
                   "," + number(at(series.speechOut[k], b)) + "\n";
    }
    return csv;
}

// Returns false when the image could not be saved. It needs at least one speaker, since the layout
// reads the legend's last entry, and no other Qt application object may exist in the process while
// it runs.
bool writePlot(const std::string& path, const std::vector<SpeakerFigures>& speakers,
               const PlotMarks& marks) {
    // Without a runtime folder Qt makes one in TMPDIR and leaves it there; this one goes.
    std::optional<TempFolder> runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // Set before the application is constructed, so that Qt finds the folder. `runtime` is
        // declared ahead of `app` and so destroyed after it, which keeps the folder in place for
        // as long as Qt may use it.
        runtime.emplace("calmcrest-audition-runtime");
        setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }
    // Qt keeps references to argc and argv, so both must live as long as the application, and the
    // name is a writable array.
    int argc = 1;
    char name[] = "calmcrest-audition";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);  // fonts need an application, even offscreen

    const LoudnessSeries series = loudnessSeries(speakers);
    // Starts at one frame, so that the axis has a length above zero, and nothing divides by zero,
    // even when every recording is empty.
    long longest = 1;
    for (const auto& s : speakers) longest = std::max(longest, s.frames);
    const double seconds = double(longest) / kClientRate;
    const int strip = stripHeight(speakers.size());
    // The header, then two graphs each with room for its time labels, then the gap: 388 pixels for
    // up to three speakers, 228 for eleven or more.
    const int panelHeight = kHeader + strip + kGap + strip + kGap + kPanelGap;
    const std::vector<double> aims = aimsOf(speakers, marks);
    // A spread needs two speakers to be apart.
    const bool spreadShown = countFinite(speakers, false) > 1 || countFinite(speakers, true) > 1;

    QFont normal;
    normal.setPointSize(9);
    QFont bold = normal;
    bold.setBold(true);
    const QFontMetricsF metrics(normal);
    // Everything below the first graph hangs on where the legend ends. With three speakers in one
    // row, the legend runs from 396 to 414, the chart from 450 to 516, the panels start at 556,
    // and the image is 556 + 3 * 388 = 1720 pixels high.
    const std::vector<LegendEntry> legend =
        legendFor(speakers, metrics, kTitle + kHeader + kCompare + kGap);
    const double changesTop = legend.back().box.bottom() + kPanelGap + kHeader;
    const double changesBottom =
        changesTop + kChangeRow * static_cast<double>(speakers.size()) + 2 * kChangePad;
    const double compareBottom = changesBottom + kGap + kPanelGap;
    const int height =
        static_cast<int>(compareBottom) + static_cast<int>(speakers.size()) * panelHeight;

    QImage image(kWidth, height, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::white);
    Layout layout(image);
    layout.set("speakers", QString::number(speakers.size()));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);

    QFont title = normal;
    title.setPointSize(10);
    title.setBold(true);
    painter.setPen(Qt::black);
    painter.setFont(title);
    painter.drawText(QRectF(kLeft, 4, kWidth - kLeft - kRight, 20), Qt::AlignLeft,
                     "Calmcrest: every speaker after leveling, their integrated loudness before "
                     "and after, then each speaker: 10 ms sample peaks (dBFS),");
    painter.drawText(QRectF(kLeft, 22, kWidth - kLeft - kRight, 20), Qt::AlignLeft,
                     QString("the highest per pixel, under the ceiling (red), and the loudness of "
                             "their speech (EBU, 3 s, pauses left out; LUFS), the highest per %1.")
                         .arg(resolutionText(series.bucketSeconds)));

    // Every speaker's loudness after leveling on one axis: whether the voices ended even.
    {
        double highest = -HUGE_VAL, lowest = HUGE_VAL;
        for (size_t k = 0; k < speakers.size(); ++k) {
            highest = std::max(highest, highestOf(series.speechOut[k]));
            if (std::isfinite(speakers[k].out.integratedLufs))
                lowest = std::min(lowest, speakers[k].out.integratedLufs);
        }
        for (double aim : aims) lowest = std::min(lowest, aim);
        // The axis every run shares, -60 to 0 LUFS, reaching further only for what lies beyond.
        const double bottom = std::isfinite(lowest) && lowest < kFloorDb + 5
                                  ? std::floor((lowest - 5) / 10) * 10
                                  : kFloorDb;
        // A lowest value of -57 LUFS is within 5 of the floor and moves the bottom to floor(-62 /
        // 10) * 10 = -70; with -54 it stays at -60.
        const Range range{topFor(highest), bottom};
        const QRectF area(kLeft, kTitle + kHeader, kWidth - kLeft - kRight, kCompare);
        painter.setFont(bold);
        painter.setPen(Qt::black);
        QString heading =
            "Every speaker after leveling: the loudness of their speech (LUFS), "
            "dashed their integrated loudness";
        if (spreadShown) {
            heading += QString("   spread %1 LU before, %2 LU after")
                           .arg(spreadLu(speakers, false), 0, 'f', 1)
                           .arg(spreadLu(speakers, true), 0, 'f', 1);
            layout.set("spread", QString("%1 %2")
                                     .arg(spreadLu(speakers, false), 0, 'f', 1)
                                     .arg(spreadLu(speakers, true), 0, 'f', 1));
        }
        painter.drawText(QRectF(kLeft, kTitle + 2, area.width(), 18), Qt::AlignLeft, heading);
        painter.setFont(normal);
        drawAxes(painter, area, range, seconds, "loudness, LUFS", layout);
        layout.graph("all after", area, range);
        for (size_t k = 0; k < speakers.size(); ++k) {
            const QColor color = speakerColor(k);
            drawLoudness(painter, series.speechOut[k], series.bucketSeconds, area, range, seconds,
                         color, 1.4);
            drawHorizontal(painter, area, range, speakers[k].out.integratedLufs, color);
        }
        // The aim, black and labelled at the left.
        QStringList aimTexts;
        for (double aim : aims) {
            painter.setPen(QPen(Qt::black, 1.6, Qt::DashDotLine));
            const double y = yOf(area, range, aim);
            painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
            const QString text = QString("aim %1 LUFS").arg(aim, 0, 'f', 1);
            const QRectF box(area.left() + 4, y - 15, metrics.horizontalAdvance(text) + 6, 13);
            // A nearly opaque white ground keeps the text readable where curves pass behind it.
            painter.fillRect(box, QColor(255, 255, 255, 210));
            painter.setPen(Qt::black);
            painter.drawText(box, Qt::AlignCenter, text);
            aimTexts << QString::number(aim, 'f', 1);
        }
        if (!aims.empty()) layout.set("aim", aimTexts.join(' '));
        // Each integrated loudness named at the right end of its line, the names kept apart.
        std::vector<size_t> named;
        // Runs in step with `named`: entry i is the height of the line of speaker named[i]. Silent
        // speakers have no line and so get no label.
        std::vector<double> wanted;
        for (size_t k = 0; k < speakers.size(); ++k)
            if (std::isfinite(speakers[k].out.integratedLufs)) {
                named.push_back(k);
                wanted.push_back(yOf(area, range, speakers[k].out.integratedLufs));
            }
        const double row = 13;
        const std::vector<double> placed =
            spreadLabels(wanted, row, area.top() + 1, area.bottom() - 1);
        for (size_t i = 0; i < named.size(); ++i) {
            const SpeakerFigures& sp = speakers[named[i]];
            const QString text = QString("%1 %2")
                                     .arg(metrics.elidedText(QString::fromStdString(shown(sp.name)),
                                                             Qt::ElideMiddle, 200))
                                     .arg(sp.out.integratedLufs, 0, 'f', 1);
            const double w = metrics.horizontalAdvance(text) + 8;
            const QRectF box(area.right() - w - 14, placed[i], w, row);
            painter.setPen(QPen(speakerColor(named[i]), 1.0));
            // A short line joins the label, which may have been pushed aside, to the true height
            // of its loudness at the right edge.
            painter.drawLine(QPointF(box.right(), box.center().y()),
                             QPointF(area.right(), wanted[i]));
            painter.fillRect(box, QColor(255, 255, 255, 220));
            painter.setPen(speakerColor(named[i]).darker(130));
            painter.drawText(box, Qt::AlignCenter, text);
            // The key holds the speaker's index, not the label's: if speaker 0 is silent, the
            // first label is written as "label 1".
            layout.set(QString("label %1").arg(named[i]), QString("%1 %2 %3")
                                                              .arg(box.top(), 0, 'f', 1)
                                                              .arg(box.bottom(), 0, 'f', 1)
                                                              .arg(text));
        }
        for (size_t k = 0; k < legend.size(); ++k) {
            const LegendEntry& e = legend[k];
            painter.fillRect(QRectF(e.box.left(), e.box.top() + 5, 16, 8), e.color);
            painter.setPen(Qt::black);
            painter.drawText(QRectF(e.box.left() + 22, e.box.top(), e.box.width() - 22, kLegendRow),
                             Qt::AlignLeft | Qt::AlignVCenter, e.name);
            // Records the colour as #rrggbb, so that a curve can be matched to its speaker from
            // the file's text.
            layout.set(QString("legend %1").arg(k), e.color.name());
        }
    }

    // Each speaker's integrated loudness before (grey) and after (their colour), a row each.
    {
        double lowest = HUGE_VAL, highest = -HUGE_VAL;
        for (const auto& sp : speakers)
            for (double v : {sp.in.integratedLufs, sp.out.integratedLufs})
                if (std::isfinite(v)) {
                    lowest = std::min(lowest, v);
                    highest = std::max(highest, v);
                }
        for (double aim : aims) {
            lowest = std::min(lowest, aim);
            highest = std::max(highest, aim);
        }
        // The axis covers at least -60 to 0 and grows by whole tens, so its ends fall on grid
        // lines and its width is above zero.
        const double left =
            std::isfinite(lowest) ? std::min(kFloorDb, std::floor(lowest / 10) * 10) : kFloorDb;
        const double right =
            std::isfinite(highest) ? std::max(0.0, std::ceil(highest / 10) * 10) : 0.0;
        const QRectF area(kLeft, changesTop, kWidth - kLeft - kRight, changesBottom - changesTop);
        // Loudness runs from left to right here. With an axis from -60 to 0, -23 LUFS lies at 70 +
        // 1100 * 37 / 60, about x = 748.
        auto xOf = [&](double v) {
            return area.left() +
                   area.width() * (std::clamp(v, left, right) - left) / (right - left);
        };
        painter.setFont(bold);
        painter.setPen(Qt::black);
        painter.drawText(QRectF(kLeft, changesTop - kHeader + 2, area.width(), 18), Qt::AlignLeft,
                         "Integrated loudness of each speaker (LUFS): before (grey) \u2192 after");
        painter.setFont(normal);
        const QPen grid(QColor(225, 225, 225), 1);
        for (double v = left; v <= right + 1e-9; v += 10) {
            painter.setPen(grid);
            painter.drawLine(QPointF(xOf(v), area.top()), QPointF(xOf(v), area.bottom()));
            painter.setPen(Qt::black);
            const QString text = QString::number(v);
            const double w = metrics.horizontalAdvance(text) + 4;
            painter.drawText(QRectF(std::clamp(xOf(v) - w / 2, 2.0, kWidth - 2 - w),
                                    area.bottom() + 4, w, 16),
                             Qt::AlignHCenter, text);
        }
        for (double aim : aims) {
            painter.setPen(QPen(Qt::black, 1.6, Qt::DashDotLine));
            painter.drawLine(QPointF(xOf(aim), area.top()), QPointF(xOf(aim), area.bottom()));
        }
        // This axis is horizontal, so the right end goes in as the range's top and the left end as
        // its bottom, while the pixels recorded are still the chart's top and bottom edges.
        layout.graph("before after", area, Range{right, left});
        for (size_t k = 0; k < speakers.size(); ++k) {
            const SpeakerFigures& sp = speakers[k];
            // The middle of the row: the first lies 6 + 9 = 15 pixels below the chart's top edge.
            const double y = area.top() + kChangePad + kChangeRow * (k + 0.5);
            const double before = sp.in.integratedLufs, after = sp.out.integratedLufs;
            const QColor color = speakerColor(k);
            painter.setRenderHint(QPainter::Antialiasing, true);
            if (std::isfinite(before) && std::isfinite(after)) {
                painter.setPen(QPen(color, 1.6));
                painter.drawLine(QPointF(xOf(before), y), QPointF(xOf(after), y));
                // The arrow's head, at the after end.
                const double d = after >= before ? -1 : 1;
                // The tip sits on the loudness after leveling and the base 7 pixels back towards
                // the one before, so a raised voice points right and a lowered one left.
                QPolygonF head;
                head << QPointF(xOf(after), y) << QPointF(xOf(after) + 7 * d, y - 4)
                     << QPointF(xOf(after) + 7 * d, y + 4);
                painter.setBrush(color);
                painter.drawPolygon(head);
                painter.setBrush(Qt::NoBrush);
            }
            // Drawn after the arrow, so the dot lies over the start of its line; it appears even
            // when there is no loudness after leveling to draw an arrow to.
            if (std::isfinite(before)) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(kBefore);
                painter.drawEllipse(QPointF(xOf(before), y), 3.5, 3.5);
                // The brush must be gone before the frame is drawn at the end of this block, or it
                // would paint over the whole chart.
                painter.setBrush(Qt::NoBrush);
            }
            painter.setRenderHint(QPainter::Antialiasing, false);
            const QString text = QString("%1  %2 \u2192 %3")
                                     .arg(metrics.elidedText(QString::fromStdString(shown(sp.name)),
                                                             Qt::ElideMiddle, 200))
                                     .arg(lufs(before))
                                     .arg(lufs(after));
            const double w = metrics.horizontalAdvance(text) + 6;
            // The leftmost and rightmost marks of the row in pixels, for placing the text beside
            // them without covering them.
            double most = -HUGE_VAL, least = HUGE_VAL;
            for (double v : {before, after})
                if (std::isfinite(v)) {
                    most = std::max(most, xOf(v));
                    least = std::min(least, xOf(v));
                }
            // Silent both before and after: no mark was drawn, and the text starts near the left
            // edge.
            if (!std::isfinite(most)) most = least = area.left();
            // To the right of the marks if it fits, else to their left. With the rightmost mark at
            // 1000 and a text 200 wide, the end would be 1210, past the edge at 1170, so the text
            // ends 10 pixels before the leftmost mark.
            const double x = most + 10 + w <= area.right() ? most + 10 : least - 10 - w;
            painter.setPen(color.darker(130));
            painter.drawText(QRectF(x, y - kChangeRow / 2, w, kChangeRow),
                             Qt::AlignLeft | Qt::AlignVCenter, text);
            layout.set(QString("change %1").arg(k),
                       QString("%1 %2").arg(lufs(before)).arg(lufs(after)));
        }
        painter.setPen(Qt::black);
        painter.drawRect(area);
    }

    for (size_t k = 0; k < speakers.size(); ++k) {
        const SpeakerFigures& s = speakers[k];
        const double top = compareBottom + k * panelHeight;
        const QRectF peaks(kLeft, top + kHeader, kWidth - kLeft - kRight, strip);
        const QRectF loudness(kLeft, peaks.bottom() + kGap, peaks.width(), strip);
        // The same range for every speaker, so that peaks can be compared between panels. The
        // loudness graph shares the floor, but its top rises in tens when speech exceeds 0 LUFS.
        const Range peakRange{0.0, kFloorDb};
        const Range loudnessRange{topFor(std::max(highestOf(series.speechIn[k]),
                                                  highestOf(series.speechOut[k]))),
                                  kFloorDb};
        painter.setFont(bold);
        painter.fillRect(QRectF(kLeft - 14, top + 7, 10, 10), speakerColor(k));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(kLeft, top + 2, peaks.width(), 18), Qt::AlignLeft,
                         QString("%1   ceiling %2 dBFS   integrated loudness %3 LUFS before, %4 "
                                 "LUFS after")
                             .arg(QFontMetricsF(bold).elidedText(
                                 QString::fromStdString(shown(s.name)), Qt::ElideMiddle, 400))
                             .arg(s.ceilingDbfs, 0, 'g', 3)
                             .arg(lufs(s.in.integratedLufs))
                             .arg(lufs(s.out.integratedLufs)));
        painter.setFont(normal);
        drawAxes(painter, peaks, peakRange, seconds, "peak, dBFS", layout);
        drawAxes(painter, loudness, loudnessRange, seconds, "loudness, LUFS", layout);
        layout.graph(QString("%1 peaks").arg(k), peaks, peakRange);
        layout.graph(QString("%1 loudness").arg(k), loudness, loudnessRange);

        // Before first, after second: the blue band lies over the grey one, and the ceiling is
        // drawn over both so that it stays visible.
        drawBand(painter, levelBand(s.inTrace, peaks, peakRange, seconds), kBefore);
        drawBand(painter, levelBand(s.outTrace, peaks, peakRange, seconds), kAfter);
        drawHorizontal(painter, peaks, peakRange, s.ceilingDbfs, kCeiling);

        drawLoudness(painter, series.speechIn[k], series.bucketSeconds, loudness, loudnessRange,
                     seconds, kBefore);
        drawLoudness(painter, series.speechOut[k], series.bucketSeconds, loudness, loudnessRange,
                     seconds, kAfter);
        // The dashed lines are the integrated loudness over the whole recording, in the colour of
        // the curve each belongs to.
        drawHorizontal(painter, loudness, loudnessRange, s.in.integratedLufs, kBefore);
        drawHorizontal(painter, loudness, loudnessRange, s.out.integratedLufs, kAfter);
    }
    // The painter must let go of the image before it is saved.
    painter.end();
    bool saved = false;
    // Made whole or removed: an interruption waits for the file to be written.
    interruption::atomically([&] { saved = image.save(QString::fromStdString(path), "PNG"); });
    // Undone only if it was set here, so that the process does not keep a variable naming a folder
    // that is removed when this function returns.
    if (runtime) unsetenv("XDG_RUNTIME_DIR");
    return saved;
}
