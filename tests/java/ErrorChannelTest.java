package com.quelta.corbalinex.tests;

import static com.quelta.corbalinex.tests.Errno.EINVAL;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.io.File;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** The error channel as Java sees it, and a sweep over every native method. */
class ErrorChannelTest {
    @Test
    void lastErrorSurvivesJavaCodeThatChangesErrno() {
        assertFalse(PriviledgedProc.nativeMkdir(null));
        // On HotSpot this stat()s and fails, leaving ENOENT in errno.
        assertFalse(new File("/no/such/path/at/all").exists());
        assertEquals(EINVAL, PriviledgedProc.getLastErrorCode());
        assertEquals("Invalid argument", PriviledgedProc.getErrorMessage(EINVAL));
    }

    @Test
    void everyNumberHasAText() {
        for (int n : new int[] {0, 1, 2, 13, 133, 4096, -1, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            String text = PriviledgedProc.getErrorMessage(n);
            assertTrue(text != null && !text.isEmpty(), "no text for " + n);
        }
        assertTrue(PriviledgedProc.getErrorMessage(-1).startsWith("Unknown error"));
    }

    @Test
    void rebootClearValueIsAlwaysMinusOne() {
        assertEquals(-1, PriviledgedProc.getRebootClearValue());
        PriviledgedProc.saveRebootClearValue(12);
        assertEquals(-1, PriviledgedProc.getRebootClearValue());
    }

    /** Every native method, called with null for each reference argument. */
    @Test
    void everyNativeMethodRefusesNullArgumentsWithEinval() throws Exception {
        Method[] natives = Arrays.stream(PriviledgedProc.class.getDeclaredMethods())
                .filter(m -> Modifier.isNative(m.getModifiers()))
                .toArray(Method[]::new);
        assertEquals(13, natives.length, "a native method was added or lost: update this sweep");
        int swept = 0;
        for (Method m : natives) {
            Class<?>[] types = m.getParameterTypes();
            for (int i = 0; i < types.length; i++) {
                if (types[i].isPrimitive()) continue;
                Object[] args = new Object[types.length];
                for (int k = 0; k < types.length; k++) {
                    if (k == i) continue;
                    args[k] = types[k] == String.class ? "/nonexistent"
                            : types[k] == boolean[].class ? new boolean[1]
                            : types[k] == byte[].class ? new byte[0]
                            : types[k] == boolean.class ? Boolean.FALSE : null;
                }
                String what = m.getName() + " with null argument " + i;
                // On a thread that has not failed before: an earlier case's
                // EINVAL cannot stand in for one this call failed to set.
                Object[] result = new Object[2];
                Throwable[] thrown = new Throwable[1];
                Thread fresh = new Thread(() -> {
                    try {
                        result[0] = m.invoke(null, args);
                        result[1] = PriviledgedProc.getLastErrorCode();
                    } catch (Throwable t) {
                        thrown[0] = t;
                    }
                });
                fresh.start();
                fresh.join();
                if (thrown[0] != null) throw new AssertionError(what, thrown[0]);
                if (m.getReturnType() == boolean.class) {
                    assertEquals(Boolean.FALSE, result[0], what);
                } else {
                    assertNull(result[0], what);
                }
                assertEquals(EINVAL, result[1], what);
                swept++;
            }
        }
        assertEquals(14, swept, "reference arguments swept");
    }
}
