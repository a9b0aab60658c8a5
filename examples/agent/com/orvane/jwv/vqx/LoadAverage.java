package com.orvane.jwv.vqx;

import java.nio.file.Files;
import java.nio.file.Path;

/** Table VQXLOAD: the host's load average at each sample. */
public class LoadAverage {
  public static void main(String[] args) {
    String line;
    try {
      line = Files.readString(Path.of("/proc/loadavg")).trim();
    } catch (Exception e) {
      System.out.println("LoadAverage: not available here (" + e + ")");
      return;
    }
    // "0.52 0.48 0.40 1/234 5678": three averages, running/all tasks.
    String[] f = line.split("\\s+");
    String[] tasks = f[3].split("/");
    System.out.println("LoadAverage: " + f[0] + " (1 min) " + f[1]
        + " (5 min) " + f[2] + " (15 min), " + tasks[0] + " of " + tasks[1]
        + " tasks running [" + args[0] + " on "
        + Thread.currentThread().getName() + "]");
    System.out.flush();
  }
}
