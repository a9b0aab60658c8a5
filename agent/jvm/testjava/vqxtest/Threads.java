package vqxtest;

import java.io.IOException;

// Appends the name of the calling thread, then the name of every thread the
// VM holds as alive, one per line, to the file named by vqxtest.out.
public class Threads {
  public static void main(String[] args) throws IOException {
    StringBuilder text = new StringBuilder();
    text.append("current=").append(Thread.currentThread().getName()).append('\n');
    for (Thread thread : Thread.getAllStackTraces().keySet()) {
      if (thread.isAlive()) text.append("alive=").append(thread.getName()).append('\n');
    }
    Append.write(text.toString());
  }
}
