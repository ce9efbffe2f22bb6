package com.quelta.corbalinex.common;

/**
 * File-system work carried out by the privileged service on the app's behalf.
 *
 * <p>Every method that can fail returns false or null on failure; the reason
 * is then read on the same thread with {@link #getLastErrorCode()} and turned
 * into text with {@link #getErrorMessage(int)}.
 */
public final class PriviledgedProc {
    static {
        System.loadLibrary("tolm_jni");
    }

    private PriviledgedProc() {}

    /** True when answered; the answer is then in {@code rst[0]}. */
    public static native boolean nativeExists(String path, boolean[] rst);

    public static native boolean nativeIsFile(String path, boolean[] rst);

    public static native boolean nativeIsDir(String path, boolean[] rst);

    public static native boolean nativeRemove(String path);

    public static native boolean nativeMkdir(String path);

    public static native boolean nativeMove(String oldPath, String newPath);

    public static native String[] nativeLsDir(String path);

    public static native byte[] nativeReadTinyFile(String path);

    /** Appends {@code data} when {@code flag} is true, replaces the file otherwise. */
    public static native boolean nativeWriteTinyFile(String path, boolean flag, byte[] data);

    public static native int getLastErrorCode();

    public static native String getErrorMessage(int errno);

    public static native void saveRebootClearValue(int value);

    public static native int getRebootClearValue();
}
