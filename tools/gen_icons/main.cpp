// Draws the client's application icons (a video camera on a rounded blue
// tile) at every size the resources carry, the logo and the hand cursor.
//
//   gen_icons <output directory>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

// Draws in fractions of the edge s, so one shape serves every size. At s = 100 the body spans x 17
// to 61 and the lens 64 to 83, leaving a gap of 3. It changes the painter's pen and brush without
// restoring them, so callers draw it last.
void drawCamera(QPainter &p, qreal s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const QRectF body(s * 0.17, s * 0.32, s * 0.44, s * 0.36);
    p.drawRoundedRect(body, s * 0.06, s * 0.06);
    QPainterPath lens;
    lens.moveTo(s * 0.64, s * 0.44);
    lens.lineTo(s * 0.83, s * 0.33);
    lens.lineTo(s * 0.83, s * 0.67);
    lens.lineTo(s * 0.64, s * 0.56);
    lens.closeSubpath();
    p.drawPath(lens);
}

QImage icon(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; the corners outside the tile would show them.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, QColor(0x2f, 0x8c, 0xe8));
    g.setColorAt(1, QColor(0x14, 0x4f, 0xa8));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    // Small icons use every pixel: 16 gets no margin, 32 gets 1.28 and 512 gets 20.48 on each
    // side.
    const qreal margin = size >= 32 ? size * 0.04 : 0;
    p.drawRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size * 0.2, size * 0.2);
    drawCamera(p, size);
    return img;
}

QImage logo(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x6f, 0xd0));
    p.drawEllipse(QRectF(0, 0, size, size));
    p.setBrush(QColor(0x2f, 0x8c, 0xe8));
    // The inset of 8 % leaves the darker disc visible as a ring, about 41 pixels wide at 512.
    p.drawEllipse(QRectF(size * 0.08, size * 0.08, size * 0.84, size * 0.84));
    drawCamera(p, size);
    return img;
}

QImage handCursor()
{
    const int s = 32;
    QImage img(s, s, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Collects all parts in one path, so a single drawPath outlines and fills them together.
    QPainterPath hand;
    hand.addRoundedRect(QRectF(11, 2, 5, 16), 2.5, 2.5); // pointing finger
    hand.addRoundedRect(QRectF(16, 9, 4, 10), 2, 2);
    hand.addRoundedRect(QRectF(20, 10, 4, 10), 2, 2);
    hand.addRoundedRect(QRectF(24, 12, 4, 9), 2, 2);
    hand.addRoundedRect(QRectF(11, 15, 17, 13), 4, 4); // palm
    hand.addRoundedRect(QRectF(5, 14, 8, 4), 2, 2); // thumb
    hand = hand.simplified();
    p.setPen(QPen(Qt::black, 1.2));
    p.setBrush(Qt::white);
    p.drawPath(hand);
    return img;
}

// Reports a failure itself, so main only has to stop. The folder must already exist, as
// QImage::save does not create it.
bool save(const QImage &img, const QString &path)
{
    if (img.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "gen_icons: cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

// Exits with 2 for wrong arguments and 1 at the first image that cannot be written, leaving
// earlier ones in place.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_icons <output directory>\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    static const int sizes[] = {16, 32, 48, 64, 72, 96, 128, 256, 512, 1024};
    for (int size : sizes)
        if (!save(icon(size), QStringLiteral("%1/icon%2.png").arg(dir).arg(size)))
            return 1;
    if (!save(logo(512), dir + QStringLiteral("/logo512.png")))
        return 1;
    if (!save(handCursor(), dir + QStringLiteral("/cursor-hand.png")))
        return 1;
    return 0;
}
