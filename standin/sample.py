"""Sample offline pass and snapshot that the stand-in hands to the shell after sign-in.

Made from a fixed seed so the people are the same on every run; dates are relative to today
(the machine's local date, as the offline page compares with its own local date).
"""

import base64
import datetime as dt
import os
import random

BUSINESS_ID = "biz_standin_0001"

FIRST_NAMES = [
    "José", "Zoë", "Chloé", "Renée", "Søren", "Björn", "Anaïs", "Ángel", "Łukasz", "Nnamdi",
    "Ama", "Kwame", "Abena", "Kofi", "Yaw", "Efua", "Esi", "Kojo", "Akosua", "Adwoa",
    "Grace", "Samuel", "Mary", "John", "Ruth", "David", "Esther", "Daniel", "Sarah", "Peter",
    "Naomi", "Paul", "Deborah", "Joseph", "Hannah", "Michael", "Lydia", "James", "Rebecca",
    "Emmanuel", "Priscilla", "Isaac", "Abigail", "Caleb", "Miriam", "Joshua", "Tabitha", "Timothy",
]
LAST_NAMES = [
    "Ångström", "Müller", "Núñez", "García", "Ñúñez", "Østergaard", "O'Brien", "Mensah",
    "Owusu", "Boateng", "Asante", "Acheampong", "Osei", "Appiah", "Agyeman", "Darko", "Addo",
    "Quaye", "Tetteh", "Adjei", "Okafor", "Adeyemi", "Smith", "Johnson", "Brown", "Taylor",
    "Wilson", "Clarke", "Hughes", "Van der Merwe", "de la Cruz", "Nkrumah", "Sarpong",
]
EVENT_TYPES = ["Sunday Service", "Midweek Service", "Youth Meeting", "Prayer Meeting",
               "Bible Study", "Children's Church"]
BRANCHES = [
    {"id": "br_main", "name": "Main Campus"},
    {"id": "br_east", "name": "East Legon"},
    {"id": "br_north", "name": "North Branch"},
]


def utc_stamp(moment):
    return moment.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def make_pass(now=None, days=14):
    now = now or dt.datetime.now(dt.timezone.utc)
    return {
        "sig": base64.b64encode(os.urandom(96)).decode("ascii"),
        "business_id": BUSINESS_ID,
        "expires_at": utc_stamp(now + dt.timedelta(days=days)),
    }


def make_people(count=320):
    rng = random.Random(1852)
    people = []
    for n in range(count):
        person = {
            "id": f"p_{n + 1:04d}",
            "first_name": FIRST_NAMES[n % len(FIRST_NAMES)] if n < len(FIRST_NAMES)
            else rng.choice(FIRST_NAMES),
            "last_name": rng.choice(LAST_NAMES),
            "member_uid": f"LM{1000 + n}",
            "phone_last4": f"{rng.randrange(10000):04d}",
        }
        # Gaps a real organisation has: no surname, no member number, no phone.
        if n % 17 == 5:
            del person["last_name"]
        if n % 11 == 3:
            del person["member_uid"]
        if n % 7 == 2:
            del person["phone_last4"]
        people.append(person)
    return people


def make_events(today=None):
    today = today or dt.date.today()

    def day(offset):
        return (today + dt.timedelta(days=offset)).isoformat()

    return [
        {"id": "ev_today_1", "name": "Sunday Service", "date": day(0), "time": "09:00",
         "branch_id": "br_main"},
        {"id": "ev_today_2", "name": "Youth Meeting", "date": day(0), "time": "16:30",
         "branch_id": "br_east"},
        {"id": "ev_today_3", "name": "Choir Rehearsal", "date": day(0), "branch_id": "br_main"},
        {"id": "ev_prev_1", "name": "Midweek Service", "date": day(-4), "time": "18:30",
         "branch_id": "br_main"},
        {"id": "ev_prev_2", "name": "Prayer Meeting", "date": day(-1), "branch_id": "br_north"},
        {"id": "ev_next_1", "name": "Midweek Service", "date": day(3), "time": "18:30",
         "branch_id": "br_main"},
        {"id": "ev_next_2", "name": "Sunday Service", "date": day(7), "time": "09:00",
         "branch_id": "br_main"},
    ]


def make_snapshot(now=None, people=320):
    now = now or dt.datetime.now(dt.timezone.utc)
    return {
        "generated_at": utc_stamp(now),
        "people": make_people(people),
        "events": make_events(now.astimezone().date()),
        "event_types": list(EVENT_TYPES),
        "branches": [dict(b) for b in BRANCHES],
    }


def make_bundle():
    now = dt.datetime.now(dt.timezone.utc)
    return {"pass": make_pass(now), "snapshot": make_snapshot(now)}
