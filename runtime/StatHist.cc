/*
 * Histograms with logarithmic, enumeration or integer bins, their snapshots,
 * delta medians and page dumps.
 */
#include "runtime/StatHist.h"

#include <cmath>
#include <cstring>

#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

// Values are mapped to a fixed array of counters through a pair of inverse functions and a scale,
// so logarithmic, enumeration and integer histograms differ only in what their initialisers pass
// to statHistInit. Counting goes through statHistBin, while dumps and medians go back through
// statHistVal. A histogram must be initialised before it is counted into, copied into or compared,
// and its bins belong to it until statHistClean.
double statHistLogIn(double x)
{
    xassert((x + 1.0) >= 0.0);
    return log(x + 1.0);
}

double statHistLogOut(double x)
{
    return exp(x) - 1.0;
}

double statHistIdentity(double x)
{
    return x;
}

int statHistBin(const StatHist *H, double v)
{
    const double x = v - H->min;
    if (!(x > 0.0)) /* also a value that is not a number */
        return 0;
    // Adding 0.5 before floor rounds to the nearest bin instead of truncating. With 10 integer
    // bins over 0..9 the scale is 10/9, so 4 gives 4.44 and bin 4, but 5 gives 5.56 and bin 6.
    const double b = floor(H->scale * H->val_in(x) + 0.5);
    /* clamp before converting: far-out values must not overflow an int */
    if (!(b >= 0.0))
        return 0;
    if (b >= H->capacity)
        return H->capacity - 1;
    return static_cast<int>(b);
}

// bin may equal capacity: statHistDump asks for that border to close the last bin.
double statHistVal(const StatHist *H, int bin)
{
    return H->val_out(static_cast<double>(bin) / H->scale) + H->min;
}

static void statHistInit(StatHist *H, int capacity, StatHistScaleFunc *val_in,
                         StatHistScaleFunc *val_out, double min, double max)
{
    xassert(H);
    xassert(capacity > 0);
    xassert(val_in && val_out);
    // Refuses an empty range before anything is allocated, since the scale below divides by this
    // value; a single integer bin (0..0) fails here.
    xassert(val_in(max - min) > 0);
    H->bins = static_cast<int *>(xcalloc(capacity, sizeof(int)));
    H->capacity = capacity;
    H->min = min;
    H->max = max;
    H->scale = capacity / val_in(max - min);
    H->val_in = val_in;
    H->val_out = val_out;
    /* the mapping must cover the range exactly */
    xassert(statHistBin(H, min) == 0);
    // max itself scales to capacity, one past the last bin, and relies on the clamp in
    // statHistBin.
    xassert(statHistBin(H, max) == H->capacity - 1);
    xassert(((int) floor(0.99L + statHistVal(H, 0) - min)) == 0);
}

void statHistLogInit(StatHist *H, int capacity, double min, double max)
{
    statHistInit(H, capacity, statHistLogIn, statHistLogOut, min, max);
}

// Range and capacity are both last_enum + 3, so the scale is 1 and value v lands in bin v + 1. For
// last_enum 5 there are 8 bins: 5 goes to bin 6, anything from 6 up to bin 7, and -1 or less to
// bin 0.
void statHistEnumInit(StatHist *H, int last_enum)
{
    statHistInit(H, last_enum + 3, statHistIdentity, statHistIdentity, -1.0, last_enum + 2.0);
}

void statHistIntInit(StatHist *H, int n)
{
    statHistInit(H, n, statHistIdentity, statHistIdentity, 0.0, n - 1.0);
}

void statHistClean(StatHist *H)
{
    xfree(H->bins);
    H->bins = nullptr;
}

void statHistCount(StatHist *H, double val)
{
    const int bin = statHistBin(H, val);
    xassert(H->bins);
    xassert(0 <= bin && bin < H->capacity);
    H->bins[bin]++;
}

void statHistCopy(StatHist *Dest, const StatHist *Orig)
{
    xassert(Dest);
    xassert(Orig);
    debug(62, 3)("statHistCopy: Dest=%p, Orig=%p\n", static_cast<void *>(Dest),
                 static_cast<const void *>(Orig));
    // Dest must already be initialised, because only counters are copied. The exact comparisons of
    // doubles below hold when both histograms were initialised with the same arguments.
    xassert(Dest->bins);
    debug(62, 3)("statHistCopy: capacity %d %d\n", Dest->capacity, Orig->capacity);
    xassert(Dest->capacity == Orig->capacity);
    debug(62, 3)("statHistCopy: min %f %f\n", Dest->min, Orig->min);
    xassert(Dest->min == Orig->min);
    debug(62, 3)("statHistCopy: max %f %f\n", Dest->max, Orig->max);
    xassert(Dest->max == Orig->max);
    debug(62, 3)("statHistCopy: scale %f %f\n", Dest->scale, Orig->scale);
    xassert(Dest->scale == Orig->scale);
    xassert(Dest->val_in == Orig->val_in);
    xassert(Dest->val_out == Orig->val_out);
    const size_t bytes = static_cast<size_t>(Dest->capacity) * sizeof(*Dest->bins);
    debug(62, 3)("statHistCopy: copying %d bytes to %p from %p\n", static_cast<int>(bytes),
                 static_cast<void *>(Dest->bins), static_cast<void *>(Orig->bins));
    memcpy(Dest->bins, Orig->bins, bytes);
}

double statHistDeltaMedian(const StatHist *A, const StatHist *B)
{
    xassert(A->capacity == B->capacity);
    int *D = static_cast<int *>(xcalloc(A->capacity, sizeof(int)));
    // Wider than the int counters, so that adding up the gains of many bins does not overflow.
    long long total = 0;
    for (int i = 0; i < A->capacity; ++i) {
        D[i] = B->bins[i] - A->bins[i];
        // A negative gain means the snapshots were passed in the wrong order.
        xassert(D[i] >= 0);
        total += D[i];
    }
    const long long half = total / 2;
    long long s1 = 0;
    int J = 0;
    for (J = 0; J < A->capacity; ++J) {
        if (s1 + D[J] >= half)
            break;
        s1 += D[J];
    }
    const long long K = s1;
    double result = 0.0;
    // When the first bin already reaches half, J is 0 and has no bin before it, so the result
    // stays 0.0.
    if (total != 0 && J > 0 && J < A->capacity && D[J] != 0) {
        const long long t = K + D[J];
        // Gains {0, 2, 0, 2} have half 2, met exactly in bin 1, so bin 1 is taken; gains {0, 0, 3,
        // 1} pass half inside bin 2, so the bin before it, again 1, is taken.
        const int bin = t == half ? J : J - 1;
        result = statHistVal(A, bin);
    }
    xfree(D);
    return result;
}

void statHistDump(const StatHist *H, Packer *p, StatHistBinDumper *bd)
{
    if (!bd)
        bd = statHistBinDumper;
    double left_border = H->min;
    for (int i = 0; i < H->capacity; ++i) {
        const double right_border = statHistVal(H, i + 1);
        xassert(right_border - left_border > 0.0);
        bd(p, i, left_border, right_border - left_border, H->bins[i]);
        left_border = right_border;
    }
}

void statHistBinDumper(Packer *p, int idx, double val, double size, int count)
{
    // An empty bin returns before p is touched. The last column is the count per unit of width,
    // which makes bins of unequal width comparable.
    if (count)
        packerPrintf(p, "\t%3d/%f\t%d\t%f\n", idx, val, count, count / size);
}

void statHistIntDumper(Packer *p, int, double val, double, int count)
{
    if (count)
        packerPrintf(p, "%9d\t%9d\n", static_cast<int>(val), count);
}
