package com.quelta.corbalinex.bench;

/** The design's floor for one query, measured natively (libtolm_bench). */
final class Floor {
    static {
        System.loadLibrary("tolm_bench");
    }

    private Floor() {}

    /** Pings and asks exists() `iterations` times, logging as the connection does. */
    static native boolean query(String path, int iterations);
}
