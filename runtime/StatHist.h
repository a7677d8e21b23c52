/*
 * Histograms with a fixed number of bins over a value range: logarithmic,
 * one per enumeration value, or plain integer bins. Snapshots of the same
 * shape can be copied and compared through the median of their difference,
 * and a histogram prints onto a cache-manager page bin by bin.
 */
#pragma once

struct Packer;

typedef double StatHistScaleFunc(double);

struct StatHist {
    int *bins;     /* capacity counters */
    int capacity;  /* above 0 */
    double min;
    double max;
    double scale;  /* capacity / val_in(max - min) */
    StatHistScaleFunc *val_in;
    StatHistScaleFunc *val_out; /* the inverse of val_in */
};

/* Prints one bin: (packer, bin index, left border, width, count). */
typedef void StatHistBinDumper(Packer *p, int idx, double val, double size, int count);

double statHistLogIn(double x); /* ln(1 + x); REQUIRES: x >= -1 */
double statHistLogOut(double x);
double statHistIdentity(double x);

/* Initialisers; each allocates the zeroed bins (release with statHistClean). */
void statHistLogInit(StatHist *H, int capacity, double min, double max);
/* One bin per value 0..last, with bins below and above (last + 3 bins). */
void statHistEnumInit(StatHist *H, int last);
/* n bins over 0..n-1. */
void statHistIntInit(StatHist *H, int n);
void statHistClean(StatHist *H);

/* Counts one value. */
void statHistCount(StatHist *H, double value);

/* Copies Orig's counters into Dest. REQUIRES: both of the same shape. */
void statHistCopy(StatHist *Dest, const StatHist *Orig);

/* The left border of the median bin of the counts B gained over A; 0.0 when
 * nothing was gained. REQUIRES: B is a later snapshot of A's histogram. */
double statHistDeltaMedian(const StatHist *A, const StatHist *B);

/* Calls dumper (statHistBinDumper for none) for every bin. */
void statHistDump(const StatHist *H, Packer *p, StatHistBinDumper *dumper);

/* Dumpers: "\t%3d/%f\t%d\t%f\n" and, for integer histograms, "%9d\t%9d\n";
 * both print nothing for an empty bin. */
void statHistBinDumper(Packer *p, int idx, double val, double size, int count);
void statHistIntDumper(Packer *p, int idx, double val, double size, int count);

/* The mapping between values and bins: the bin of a value, the left border
 * of a bin. */
int statHistBin(const StatHist *H, double value);
double statHistVal(const StatHist *H, int bin);
